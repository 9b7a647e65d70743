"""Development default for the LAN discovery offer of the café server."""
from fakes.central.server import Reply

DISCOVERY_OFFER = "/api/device/client-discovery/offer"


def install_defaults(svc) -> None:
    # The central service decides what follows an offer; the agent reads only the status.
    svc.route("POST", DISCOVERY_OFFER, Reply(200, "{}"))
