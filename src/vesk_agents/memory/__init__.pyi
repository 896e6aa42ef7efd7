from vesk_agents.memory.base import BaseMemory as BaseMemory
from vesk_agents.memory.constants import MemoryMethod as MemoryMethod
from vesk_agents.memory.factory import MemoryFactory as MemoryFactory

__all__ = ['BaseMemory', 'MemoryMethod', 'MemoryFactory']
