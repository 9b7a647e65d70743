import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "agent"))

from agent_node import Node  # noqa: E402
from fakes.central.server import CentralService, Reply  # noqa: E402
from support.display import VirtualDisplay  # noqa: E402
from support.wine import WinePrefix  # noqa: E402
from tray_desk import Desk  # noqa: E402


@pytest.fixture(scope="module")
def shared_desk():
    """One display, prefix and stand-in central service per module."""
    with VirtualDisplay() as display, CentralService(https=True) as central, \
            WinePrefix(env=display.env()) as prefix:
        desk = Desk(display, prefix, Node(prefix, central))
        desk.prepare()
        try:
            yield desk
        finally:
            desk.end_trays()
            desk.remove_agents()


@pytest.fixture
def desk(shared_desk):
    shared_desk.node.central.clear_routes()
    shared_desk.node.central.clear_requests()
    # Decisions and session ends are accepted unless a test scripts otherwise.
    for path in (r"/api/agent/remote-requests/[^/]+/(approve|reject)", r"/api/agent/remote-sessions/[^/]+/end"):
        shared_desk.node.central.route("POST", path, Reply(200, '{"ok":true}'), regex=True)
    shared_desk.browser_record.unlink(missing_ok=True)
    yield shared_desk
    shared_desk.end_trays()
    shared_desk.remove_agents()
