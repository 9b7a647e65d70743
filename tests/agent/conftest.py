import pytest

from agent_node import Node
from fakes.central.server import CentralService
from support.wine import WinePrefix


@pytest.fixture(scope="module")
def shared_node():
    """One prefix and one stand-in central service per module; agents are
    started by the tests, one at a time."""
    with CentralService(https=False) as central, WinePrefix() as prefix:
        node = Node(prefix, central)
        try:
            yield node
        finally:
            node.stop()


@pytest.fixture
def node(shared_node):
    shared_node.stop()
    shared_node.central.clear_routes()
    shared_node.central.clear_requests()
    shared_node.set_clock(0)
    yield shared_node
    shared_node.stop()
