"""Client of the zuvo connector platform and the LangChain tools it generates per app."""

from zuvo_connectors.connector import ZuvoConnector, ZuvoConnectorError
from zuvo_connectors.tool_generator import ZUVOConnectorToolGenerator

__all__ = ["ZUVOConnectorToolGenerator", "ZuvoConnector", "ZuvoConnectorError"]
