"""Development defaults for the agent's endpoints: every heartbeat accepted,
a client session for any bootstrap token, decisions and session ends
accepted, a cashier portal code and a small logo. Tests script their own
replies with CentralService.route instead."""
from fakes.central.server import Reply

LOGO_PATH = "/api/branding/logo.png"
# A 32x32 PNG (a blue ring on transparency).
LOGO_BYTES = bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000020000000200806000000737a7af4000000d249"
    "44415478daed57410ec240082c93be430ffaa7fa44fd931eec47f064d26e4c17063026965bd3"
    "dd9981655918867f37f16e384d4fddfaffb81da544408f981522d9c45e21a824b760a092dc82"
    "856af21e26be41be853db260f7eb61f57dbeccf13a60f1be256ecd2264793310f19a5df33107"
    "7ade7b807b6b975c6334b1444422fb9115fa520195b60b3009608b8cc5c2b740559511fd2e46"
    "b0bedb9e2858c9dd396011e13d2e615f43f6316a234de740566222dad546fb4364b4d691e614"
    "59fd3ddb192373c860307e7f30a91ecd767b01276a649ca38ea8880000000049454e44ae4260"
    "82")


def install_defaults(svc) -> None:
    svc.route("POST", "/api/machines/heartbeat",
              Reply(200, '{"nextHeartbeatSeconds":10,"branding":{"productName":"Corvel",'
                         f'"logoPath":"{LOGO_PATH}","logoVersion":2,"agentOrgId":1}}}}'))
    svc.route("POST", "/api/client-bootstrap/session", Reply(200, '{"clientSessionToken":"dev-client-session"}'))
    svc.route("POST", r"/api/agent/remote-requests/[^/]+/(approve|reject)", Reply(200, '{"ok":true}'), regex=True)
    svc.route("POST", r"/api/agent/remote-sessions/[^/]+/end", Reply(200, '{"ok":true}'), regex=True)
    svc.route("POST", "/api/device/cashier-portal", Reply(200, '{"code":"123456"}'))
    svc.route("GET", LOGO_PATH, Reply(200, LOGO_BYTES, content_type="image/png"))
