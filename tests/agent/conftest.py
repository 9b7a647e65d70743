import pytest

from agent_node import Node
from fakes.central.server import CentralService
from support.wine import WinePrefix


@pytest.fixture(scope="module")
def shared_node():
    """One prefix and one stand-in central service per module; agents are
    started by the tests, one at a time."""
    with CentralService(https=True) as central, WinePrefix() as prefix:
        node = Node(prefix, central)
        try:
            yield node
        finally:
            node.stop()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.when == "call":
        item.agent_failed = report.failed


@pytest.fixture
def node(shared_node, request):
    shared_node.stop()
    shared_node.central.clear_routes()
    shared_node.central.clear_requests()
    shared_node.set_clock(0)
    marks = (shared_node.mark_log(), shared_node.mark_log(server=True))
    yield shared_node
    shared_node.stop()
    if getattr(request.node, "agent_failed", False):
        # What the agent logged during the failed test, for the CI output.
        print("--- agent log ---\n" + shared_node.log_since(marks[0])[-4000:]
              + shared_node.log_since(marks[1], server=True)[-4000:])
        print("--- requests ---\n" + "\n".join(f"{r.time:.2f} {r.method} {r.target}"
                                               for r in shared_node.central.requests()))
