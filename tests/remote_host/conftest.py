import os

import pytest

from fakes.central.server import CentralService
from host_node import HostNode
from support.wine import WinePrefix


@pytest.fixture(scope="module")
def shared_host():
    """One prefix and one stand-in central service per module."""
    assert os.environ.get("DISPLAY"), "run under tools/with-xvfb"
    with CentralService(https=False) as central, WinePrefix() as prefix:
        yield HostNode(prefix, central)


@pytest.fixture
def host(shared_host):
    shared_host.reset()
    shared_host.write_config()
    yield shared_host
    shared_host.end_runs()
