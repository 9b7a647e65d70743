"""Development defaults for the real endpoints, gathered from each
subsystem's routes_*.py module (each has install_defaults(svc))."""
import importlib
import pkgutil
import os


def install_defaults(svc) -> None:
    here = os.path.dirname(__file__)
    for mod in sorted(m.name for m in pkgutil.iter_modules([here]) if m.name.startswith("routes_")):
        importlib.import_module(f"fakes.central.{mod}").install_defaults(svc)
