"""Dict subclasses whose items() yields what Python's `for key, value in mapping.items()` unpacks
(lists) or refuses (items of another length, items that are no sequence)."""


class ListItems(dict):
    def items(self):
        return [[key, value] for key, value in super().items()]


class ShortItems(dict):
    def items(self):
        return [(key,) for key in self]

    def __deepcopy__(self, memo):  # copy.deepcopy itself unpacks items(); a scripted model copies its messages
        return self


class LongItems(dict):
    def items(self):
        return [(key, value, "extra") for key, value in super().items()]


class NoPairs(dict):
    def items(self):
        return [7]


class PlainItems(dict):
    pass
