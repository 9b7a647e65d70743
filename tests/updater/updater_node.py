"""Shared pieces of the update coordinator's black-box tests: one Wine prefix
with the configuration file, runs of update-coordinator.exe, the log, plan
texts, and throwaway signing certificates for the test packages."""
from __future__ import annotations

import json
import shutil
import subprocess
from pathlib import Path
from typing import Optional

from fakes.central import routes_update
from fakes.central.server import CentralService, Reply
from support.wine import WinePrefix, exe

PLAN = "/api/device/update-plan"
CONFIG_WIN = r"C:\corvel-test\agent.ini"
RECORD_WIN = r"C:\corvel-test\package-record.txt"
FOLDER_RECORD_WIN = r"C:\corvel-test\package-folder-record.txt"


def state_path(assignment_id: str) -> str:
    return f"/api/device/patch-assignments/{assignment_id}/state"


def patch_plan(*entries) -> str:
    """entries: (id, url, sha256)"""
    items = [{"assignment": {"id": i}, "package": {"packageUrl": u, "sha256": s}} for i, u, s in entries]
    return json.dumps({"assignments": items}, separators=(",", ":"))


def release_plan(version: str, url: str, sha256: str) -> str:
    return json.dumps({"release": {"version": version, "downloadUrl": url, "sha256": sha256}},
                      separators=(",", ":"))


class Node:
    def __init__(self, prefix: WinePrefix, central: CentralService):
        self.prefix = prefix
        self.central = central
        self.coordinator = exe("update-coordinator")
        self.probe = exe("update-service-probe")
        self.config_file = prefix.unix_path(CONFIG_WIN)
        self.record_file = prefix.unix_path(RECORD_WIN)
        self.folder_record_file = prefix.unix_path(FOLDER_RECORD_WIN)

    # -- state between tests -------------------------------------------------
    def reset(self) -> None:
        self.central.clear_routes()
        self.central.clear_requests()
        routes_update.install_defaults(self.central)
        corvel = self.prefix.programdata / "Corvel"
        for path in [*corvel.glob("updates*"), corvel / "logs"]:
            if path.is_symlink() or path.is_file():
                path.unlink()
            else:
                shutil.rmtree(path, ignore_errors=True)
        self.record_file.unlink(missing_ok=True)
        self.folder_record_file.unlink(missing_ok=True)

    # -- configuration -------------------------------------------------------
    def write_config(self, agent: Optional[dict] = None, update: Optional[dict] = None,
                     path: Optional[Path] = None) -> None:
        """UTF-16LE with BOM, as the installer writes it."""
        lines = ["[agent]"] + [f"{k}={v}" for k, v in (agent or {}).items()]
        lines += ["[update]"] + [f"{k}={v}" for k, v in (update or {}).items()]
        target = path or self.config_file
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(b"\xff\xfe" + ("\r\n".join(lines) + "\r\n").encode("utf-16-le"))

    def standard_config(self, **update) -> None:
        values = {"device_credential": "dev-cred"}
        values.update(update)
        self.write_config({"server_url": self.central.https_url}, values)

    # -- runs ------------------------------------------------------------------
    def run(self, *args: str, env: Optional[dict] = None, timeout: float = 120):
        return self.prefix.run(self.coordinator, list(args), timeout=timeout, env=env)

    def once(self, *extra: str, env: Optional[dict] = None, timeout: float = 120):
        return self.run("--once", "--config", CONFIG_WIN, *extra, env=env, timeout=timeout)

    def probe_run(self, *args: str):
        return self.prefix.run(self.probe, list(args), timeout=60)

    def probe_values(self, *args: str) -> dict:
        p = self.probe_run(*args)
        out = {}
        for line in p.stdout.splitlines():
            key, _, value = line.partition("=")
            out[key] = value
        return out

    # -- what came out ---------------------------------------------------------
    def log(self) -> str:
        path = self.prefix.programdata / "Corvel" / "logs" / "native.log"
        return path.read_text(encoding="utf-8") if path.exists() else ""

    def server_log(self) -> str:
        folder = self.prefix.programdata / "Corvel" / "logs" / "server"
        return "".join(p.read_text(encoding="utf-8") for p in sorted(folder.glob("server-*.log")))

    def updates(self, role: str = "CLIENT") -> Path:
        return self.prefix.programdata / "Corvel" / "updates" / role

    def states(self, assignment_id: str) -> list[tuple]:
        return [tuple(json.loads(r.body).values()) for r in self.central.requests(path=state_path(assignment_id))]

    def package_runs(self) -> list[str]:
        if not self.record_file.exists():
            return []
        return self.record_file.read_text(encoding="utf-8").splitlines()

    def package_folders(self) -> list[list[str]]:
        """Per run, the sorted names in the package's own folder."""
        if not self.folder_record_file.exists():
            return []
        return [sorted(line.split("/")) for line in self.folder_record_file.read_text(encoding="utf-8").splitlines()]

    def package_env(self, exit_code: int = 0, sleep_ms: int = 0, **extra) -> dict:
        env = {"CORVEL_TEST_PACKAGE_RECORD": RECORD_WIN, "CORVEL_TEST_PACKAGE_FOLDER_RECORD": FOLDER_RECORD_WIN,
               "CORVEL_TEST_PACKAGE_EXIT": str(exit_code)}
        if sleep_ms:
            env["CORVEL_TEST_PACKAGE_SLEEP_MS"] = str(sleep_ms)
        env.update(extra)
        return env

    def serve(self, path: str, body: bytes, status: int = 200) -> str:
        self.central.route("GET", path, Reply(status, body, content_type="application/octet-stream"))
        return self.central.https_url + path

    def plan(self, body: str, status: int = 200) -> None:
        self.central.route("GET", PLAN, Reply(status, body))


def _openssl(*args: str, cwd: Path) -> str:
    done = subprocess.run(["openssl", *args], cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)}: {done.stderr}")
    return done.stdout


class Signing:
    """A throwaway CA with two code-signing publishers, made at test time."""

    def __init__(self, folder: Path):
        self.dir = folder
        folder.mkdir(parents=True, exist_ok=True)
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Corvel Update Test CA",
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                 "-keyout", "ca.key", "-out", "ca.pem", cwd=folder)
        (folder / "ext.cnf").write_text("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                        "extendedKeyUsage=codeSigning\n")
        for name in ("publisher", "other"):
            _openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN=Corvel Test {name}",
                     "-keyout", f"{name}.key", "-out", f"{name}.csr", cwd=folder)
            _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                     "-days", "2", "-extfile", "ext.cnf", "-out", f"{name}.pem", cwd=folder)
            chain = (folder / f"{name}.pem").read_text() + (folder / "ca.pem").read_text()
            (folder / f"{name}-chain.pem").write_text(chain)

    def thumbprint(self, name: str = "publisher") -> str:
        """Upper-case hex with colons, as openssl prints it."""
        out = _openssl("x509", "-in", f"{name}.pem", "-noout", "-fingerprint", "-sha1", cwd=self.dir)
        return out.strip().split("=", 1)[1]

    def sign(self, source: Path, target: Path, name: str = "publisher") -> Path:
        target.unlink(missing_ok=True)
        done = subprocess.run(["osslsigncode", "sign", "-certs", str(self.dir / f"{name}-chain.pem"),
                               "-key", str(self.dir / f"{name}.key"), "-n", "Corvel test package", "-h", "sha256",
                               "-in", str(source), "-out", str(target)],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"osslsigncode: {done.stdout} {done.stderr}")
        return target


class Packages:
    """The test package in its variants: signed, by another publisher,
    unsigned, and signed then altered."""

    def __init__(self, signing: Signing, folder: Path):
        source = exe("update-test-package")
        self.unsigned = source.read_bytes()
        self.signed = signing.sign(source, folder / "signed.exe").read_bytes()
        self.other = signing.sign(source, folder / "other.exe", "other").read_bytes()
        tampered = bytearray(self.signed)
        tampered[0x600] ^= 0xFF  # inside the code, outside the signature
        self.tampered = bytes(tampered)


def sha256(data: bytes) -> str:
    import hashlib
    return hashlib.sha256(data).hexdigest()
