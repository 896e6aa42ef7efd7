"""A handler whose events are read back as an asynchronous stream of JSON texts."""

import asyncio
from collections.abc import AsyncIterator

from vesk_core.event.handler.base_event_handler import BaseEventHandler
from vesk_core.schema import Event

# Marks the end of the stream in the queue.
_END = object()


class StreamEventHandler(BaseEventHandler):
    """Buffers each event as a JSON text; `stream()` yields them until the handler is closed."""

    def __init__(self, name: str) -> None:
        super().__init__(name)
        self._queue: asyncio.Queue = asyncio.Queue()
        self._closed = False

    async def emit(self, event: Event) -> None:
        if self._closed:
            raise RuntimeError(f"Cannot emit an event: StreamEventHandler '{self.name}' is closed")
        self._queue.put_nowait(self.to_json(event))

    async def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        self._queue.put_nowait(_END)

    async def stream(self) -> AsyncIterator[str]:
        """Yield the JSON text of every event in emission order; end once the handler is closed."""
        while True:
            item = await self._queue.get()
            if item is _END:
                # Put the end mark back so that any later or concurrent reader ends as well.
                self._queue.put_nowait(_END)
                return
            yield item
