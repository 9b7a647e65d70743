"""Development defaults for the update coordinator's endpoints: an empty
update plan and accepted patch state reports. Tests script their own plans
and package downloads on top (newest route wins)."""
from fakes.central.server import Reply

UPDATE_PLAN = "/api/device/update-plan"
PATCH_STATE = r"/api/device/patch-assignments/[^/]+/state"


def install_defaults(svc) -> None:
    svc.route("GET", UPDATE_PLAN, Reply(200, '{"assignments":[],"release":null}'))
    svc.route("POST", PATCH_STATE, Reply(200, '{"ok":true}'), regex=True)
