import pytest

from fakes.central.server import CentralService
from support.wine import WinePrefix
from updater_node import Node, Packages, Signing


@pytest.fixture(scope="module")
def shared_node():
    with CentralService(https=True) as central, WinePrefix() as prefix:
        yield Node(prefix, central)


@pytest.fixture
def node(shared_node):
    shared_node.reset()
    yield shared_node


@pytest.fixture(scope="module")
def signing(tmp_path_factory):
    return Signing(tmp_path_factory.mktemp("signing"))


@pytest.fixture(scope="module")
def packages(signing, tmp_path_factory):
    return Packages(signing, tmp_path_factory.mktemp("packages"))
