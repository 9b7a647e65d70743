"""A whole remote session on this machine, for a person to look at: the
stand-in central service announces a session, agent-service.exe (console)
launches the shipped corvel-remote-host.exe on the virtual display, headless
Chromium's viewer page connects and shows the Wine desktop, and a screenshot
of that page is written to the path given. tools/show-remote-session.sh."""
from __future__ import annotations

import sys
import tempfile
from pathlib import Path

from agent_node import HEARTBEAT, Node as AgentNode, heartbeat_reply
from fakes.central.server import CentralService
from host_node import HostNode, join_path
from support.wine import WinePrefix, exe
from wine_session import connect, open_viewer, pattern_desktop, wait_frames


def main(out: Path) -> None:
    with tempfile.TemporaryDirectory() as tmp, CentralService(https=True) as central, WinePrefix() as prefix:
        host = HostNode(prefix, central)
        agent = AgentNode(prefix, central)
        with pattern_desktop(prefix, Path(tmp)):
            sid = host.unique("demo")
            viewer = open_viewer(host, sid)
            try:
                agent.write_config(remote_host_path=WinePrefix.win_path(exe("corvel-remote-host")))
                central.route("POST", HEARTBEAT, heartbeat_reply(3, session=sid))
                print(f"central service {central.http_url}: session {sid} announced", flush=True)
                agent.start()
                central.wait_for(join_path(sid), method="POST", timeout=40)
                print("agent launched the remote host; it joined the session", flush=True)
                state = connect(host, viewer, sid)
                print(f"viewer connected: {state['connectionType']} over {state['transportProtocol']}", flush=True)
                wait_frames(viewer, 15)
                viewer.ask(f"screenshot {out.resolve()}", "screenshot")
                print(f"viewer page screenshot: {out}", flush=True)
                central.route("POST", HEARTBEAT, heartbeat_reply(3))
                agent.wait_log(f"remote host stopped for {sid}", timeout=60)
                print("session ended at the central service: the agent stopped the host", flush=True)
            finally:
                viewer.close()
                agent.stop()


if __name__ == "__main__":
    main(Path(sys.argv[1] if len(sys.argv) > 1 else ".build/remote-session.png"))
