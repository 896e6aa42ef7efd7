from . import manager as manager
