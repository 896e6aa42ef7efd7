from langchain_core.tools.structured import StructuredTool

__all__ = ['CachedSchemaTool', 'cached_schema_tool']

class CachedSchemaTool(StructuredTool):
    """A structured tool whose call schema is computed once per name, description and argument schema."""
    @property
    def tool_call_schema(self):
        """The schema models are given for calls of this tool, without injected arguments."""

def cached_schema_tool(func):
    """The tool the @tool decorator makes of func, with its call schema computed once."""
