"""The storage provider contract and its error."""

import inspect
import logging

import pytest

from vesk_agents.storage.providers import base
from vesk_agents.storage.providers.base import BaseStorageProvider, StorageError

ABSTRACT = ("store", "retrieve", "exists", "delete", "list_keys", "clear")


class Complete(BaseStorageProvider):
    def store(self, key, data):
        pass

    def retrieve(self, key):
        return None

    def exists(self, key):
        return False

    def delete(self, key):
        pass

    def list_keys(self, prefix=""):
        return []

    def clear(self):
        pass


def test_storage_error_is_a_plain_exception():
    assert issubclass(StorageError, Exception)
    assert StorageError.__doc__ == "Base exception for storage operations."
    assert str(StorageError("failed")) == "failed"


def test_contract_is_abstract_in_slot_order():
    assert inspect.isabstract(BaseStorageProvider)
    assert sorted(BaseStorageProvider.__abstractmethods__) == sorted(ABSTRACT)
    defined = [name for name in vars(BaseStorageProvider) if name in ABSTRACT + ("get_presigned_url",)]
    assert defined == list(ABSTRACT) + ["get_presigned_url"]
    with pytest.raises(TypeError):
        BaseStorageProvider()


@pytest.mark.parametrize("missing", ABSTRACT)
def test_subclass_missing_an_operation_cannot_be_instantiated(missing):
    namespace = {name: getattr(Complete, name) for name in ABSTRACT if name != missing}
    with pytest.raises(TypeError, match=missing):
        type("Partial", (BaseStorageProvider,), namespace)()


def test_signatures_and_defaults():
    assert inspect.signature(BaseStorageProvider.list_keys).parameters["prefix"].default == ""
    presigned = inspect.signature(BaseStorageProvider.get_presigned_url)
    assert list(presigned.parameters) == ["self", "key", "expires_hours"]
    assert presigned.parameters["expires_hours"].default == 24


def test_module_logger_bears_the_module_name():
    assert base.logger.name == "vesk_agents.storage.providers.base"


@pytest.mark.parametrize("args", [("stored",), ("anything", 0), ("x", -5)])
def test_default_presigned_url_warns_once_and_returns_none(caplog, args):
    with caplog.at_level(logging.WARNING, logger=base.logger.name):
        assert Complete().get_presigned_url(*args) is None
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        (base.logger.name, logging.WARNING, "This class get_presigned_url not implemented for this storage provider")
    ]
