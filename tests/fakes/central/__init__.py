"""Stand-in for the central maintenance service (the real one lies outside the system)."""
from .server import CentralService, Reply, Request  # noqa: F401
