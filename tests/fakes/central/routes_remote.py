"""Development defaults for the remote host's endpoints: every join accepted
with a session token and one STUN server, an empty signal queue, signals and
connection states accepted. Tests script their own replies with
CentralService.route instead."""
from fakes.central.server import Reply

JOIN = r"/api/agent/remote-sessions/[A-Za-z0-9-]+/join"
SIGNALS = r"/api/remote-sessions/[A-Za-z0-9-]+/signals"
STATE = r"/api/remote-sessions/[A-Za-z0-9-]+/connection-state"
DEV_TOKEN = "dev-remote-token"


def install_defaults(svc) -> None:
    svc.route("POST", JOIN, Reply(200, '{"sessionToken":"' + DEV_TOKEN + '",'
                                       '"iceServers":[{"urls":["stun:stun.example.test:3478"]}]}'), regex=True)
    svc.route("GET", SIGNALS, Reply(200, '{"signals":[]}'), regex=True)
    svc.route("POST", SIGNALS, Reply(200, '{"ok":true}'), regex=True)
    svc.route("POST", STATE, Reply(200, '{"ok":true}'), regex=True)
