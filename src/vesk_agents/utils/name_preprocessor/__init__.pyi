from vesk_agents.utils.name_preprocessor.base_name_preprocessor import BaseNamePreprocessor as BaseNamePreprocessor
from vesk_agents.utils.name_preprocessor.google_name_preprocessor import (
    GoogleNamePreprocessor as GoogleNamePreprocessor,
)
from vesk_agents.utils.name_preprocessor.name_preprocessor import NamePreprocessor as NamePreprocessor
from vesk_agents.utils.name_preprocessor.openai_name_preprocessor import (
    OpenAINamePreprocessor as OpenAINamePreprocessor,
)

__all__ = ['GoogleNamePreprocessor', 'OpenAINamePreprocessor', 'BaseNamePreprocessor', 'NamePreprocessor']
