"""Development defaults for the agent's endpoints: every heartbeat accepted,
a client session for any bootstrap token, decisions and session ends
accepted, a cashier portal code and a small logo. Tests script their own
replies with CentralService.route instead."""
from fakes.central.server import Reply

LOGO_PATH = "/api/branding/logo.png"
# A 1x1 PNG.
LOGO_BYTES = bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
    "1f15c4890000000d49444154789c6360f8cf000000040001f61738550000000049454e44ae426082")


def install_defaults(svc) -> None:
    svc.route("POST", "/api/machines/heartbeat",
              Reply(200, '{"nextHeartbeatSeconds":10,"branding":{"productName":"Corvel",'
                         f'"logoPath":"{LOGO_PATH}","logoVersion":1,"agentOrgId":1}}}}'))
    svc.route("POST", "/api/client-bootstrap/session", Reply(200, '{"clientSessionToken":"dev-client-session"}'))
    svc.route("POST", r"/api/agent/remote-requests/[^/]+/(approve|reject)", Reply(200, '{"ok":true}'), regex=True)
    svc.route("POST", r"/api/agent/remote-sessions/[^/]+/end", Reply(200, '{"ok":true}'), regex=True)
    svc.route("POST", "/api/device/cashier-portal", Reply(200, '{"code":"123456"}'))
    svc.route("GET", LOGO_PATH, Reply(200, LOGO_BYTES, content_type="image/png"))
