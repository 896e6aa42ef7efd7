from abc import ABC, abstractmethod
from pydantic.main import BaseModel

class ZuvoToolInterface(ABC):
    """Interface of tools that take their data from the ZUVO connector platform."""
    name: str
    description: str | None
    args_schema: type[BaseModel] | None

    @abstractmethod
    def __init__(self) -> None:
        """Initialise the tool."""
