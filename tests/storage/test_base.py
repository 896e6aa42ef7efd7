"""The object-storage client contract."""

import inspect

import pytest

from vesk_agents.storage.base import BaseObjectStorageClient

OPERATIONS = ("object_exists", "upload", "get", "delete", "generate_presigned_url")


class Recording(BaseObjectStorageClient):
    """A complete client that records what the contract's callers pass."""

    def __init__(self):
        self.calls = []

    def object_exists(self, object_key):
        self.calls.append(("object_exists", object_key))
        return True

    def upload(self, object_key, file_stream, filename=None, content_type=None, metadata=None):
        self.calls.append(("upload", object_key, file_stream, filename, content_type, metadata))
        return object_key

    def get(self, object_key):
        self.calls.append(("get", object_key))
        return b"data"

    def delete(self, object_key):
        self.calls.append(("delete", object_key))

    def generate_presigned_url(self, object_key, expires=24, response_headers=None):
        self.calls.append(("generate_presigned_url", object_key, expires, response_headers))
        return "http://127.0.0.1/x"


class CallsBase(BaseObjectStorageClient):
    """Reaches every base operation through super()."""

    def object_exists(self, object_key):
        return super().object_exists(object_key)

    def upload(self, object_key, file_stream, filename=None, content_type=None, metadata=None):
        return super().upload(object_key, file_stream, filename, content_type, metadata)

    def get(self, object_key):
        return super().get(object_key)

    def delete(self, object_key):
        return super().delete(object_key)

    def generate_presigned_url(self, object_key, expires=24, response_headers=None):
        return super().generate_presigned_url(object_key, expires, response_headers)


def test_contract_is_abstract_with_five_operations_in_order():
    assert inspect.isabstract(BaseObjectStorageClient)
    assert sorted(BaseObjectStorageClient.__abstractmethods__) == sorted(OPERATIONS)
    defined = [name for name in vars(BaseObjectStorageClient) if name in OPERATIONS]
    assert defined == list(OPERATIONS)
    with pytest.raises(TypeError):
        BaseObjectStorageClient()


@pytest.mark.parametrize("missing", OPERATIONS)
def test_subclass_missing_an_operation_cannot_be_instantiated(missing):
    namespace = {name: getattr(Recording, name) for name in OPERATIONS if name != missing}
    partial = type("Partial", (BaseObjectStorageClient,), namespace)
    with pytest.raises(TypeError, match=missing):
        partial()


def test_complete_subclass_is_used_through_the_contract():
    client = Recording()
    assert isinstance(client, BaseObjectStorageClient)
    assert client.upload("k", b"x") == "k"
    assert client.get("k") == b"data"
    assert client.object_exists("k") is True
    assert client.generate_presigned_url("k").startswith("http://")


@pytest.mark.parametrize(
    "operation, args",
    [
        ("object_exists", ("k",)),
        ("upload", ("k", b"x")),
        ("get", ("k",)),
        ("delete", ("k",)),
        ("generate_presigned_url", ("k",)),
    ],
)
def test_base_bodies_raise_not_implemented_without_message(operation, args):
    with pytest.raises(NotImplementedError) as caught:
        getattr(CallsBase(), operation)(*args)
    assert str(caught.value) == ""
    assert caught.value.args == ()


def test_signatures_and_defaults():
    upload = inspect.signature(BaseObjectStorageClient.upload)
    assert list(upload.parameters) == ["self", "object_key", "file_stream", "filename", "content_type", "metadata"]
    assert [upload.parameters[p].default for p in ("filename", "content_type", "metadata")] == [None, None, None]
    presigned = inspect.signature(BaseObjectStorageClient.generate_presigned_url)
    assert list(presigned.parameters) == ["self", "object_key", "expires", "response_headers"]
    assert presigned.parameters["expires"].default == 24
    assert presigned.parameters["response_headers"].default is None
    for name in ("object_exists", "get", "delete"):
        assert list(inspect.signature(getattr(BaseObjectStorageClient, name)).parameters) == ["self", "object_key"]
