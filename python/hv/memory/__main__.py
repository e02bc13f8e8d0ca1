"""The memory service's command line.

    python -m hv.memory serve --data DIR --grpc HOST:PORT --http HOST:PORT \\
        --tokens FILE --config FILE [--tls-cert F --tls-key F] [--insecure-listen]
    python -m hv.memory token add --tokens FILE --privilege READER_CLASS
    python -m hv.memory get   --address HOST:PORT DOMAIN POD
    python -m hv.memory set   --address HOST:PORT DOMAIN POD [--note TEXT]
    python -m hv.memory near  --address HOST:PORT DOMAIN POD [-k K]
    python -m hv.memory stats --address HOST:PORT

The client commands take the token from --token or the environment variable
HV_MEMORY_TOKEN and print JSON.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from typing import Any


def _serve(argv: list[str]) -> int:
    from ._server import server_path
    path = server_path()
    # The store's directory is made here when missing (the program itself
    # refuses a missing one, so that a mistyped path is not silently a new
    # empty memory when it is run directly).
    if "--data" in argv[:-1]:
        os.makedirs(argv[argv.index("--data") + 1], exist_ok=True)
    os.execv(path, [path, *argv])


def _token(args: argparse.Namespace) -> int:
    from ._server import add_token
    token = add_token(args.tokens, args.privilege)
    print(f"added a token of {args.privilege} to {args.tokens}: {token}")
    return 0


def _found(found: Any) -> dict[str, Any]:
    return {"id": str(found.id) if found.id is not None else None,
            "code": str(found.code) if found.code is not None else None,
            "note": found.note, **({"overlap": found.overlap} if found.overlap is not None else {})}


def _client_command(args: argparse.Namespace) -> int:
    from . import Client, key, terminal
    from .. import sparkle
    from .._errors import HvError
    token = args.token or os.environ.get("HV_MEMORY_TOKEN")
    with Client(args.address, token=token) as client:
        try:
            if args.command == "get":
                out: Any = [_found(f) for f in client.get(key(args.domain, args.pod))]
            elif args.command == "set":
                out = _found(client.set(terminal(args.domain, args.pod, note=args.note)))
            elif args.command == "near":
                from .._enums import Model
                model = Model[args.model]
                probe = sparkle(args.pod, domain=args.domain, model=model)
                out = [_found(f) for f in client.near(probe, k=args.k)]
            else:
                out = client.stats()
        except HvError as error:
            print(f"error: {error}", file=sys.stderr)
            return 1
    print(json.dumps(out, ensure_ascii=False, indent=1))
    return 0


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv and argv[0] == "serve":
        return _serve(argv[1:])
    parser = argparse.ArgumentParser(prog="python -m hv.memory", description="The hv memory service.")
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("serve", help="run the server (arguments: see docs/service.md)")
    token = sub.add_parser("token", help="manage tokens")
    token_sub = token.add_subparsers(dest="action", required=True)
    add = token_sub.add_parser("add", help="add a token and print it last")
    add.add_argument("--tokens", required=True, help="the tokens file")
    add.add_argument("--privilege", required=True, help="a Privilege name (READER_CLASS, ...) or number")
    for name in ("get", "set", "near", "stats"):
        p = sub.add_parser(name)
        p.add_argument("--address", required=True)
        p.add_argument("--token", default=None)
        if name != "stats":
            p.add_argument("domain")
            p.add_argument("pod")
        if name == "set":
            p.add_argument("--note", default="")
        if name == "near":
            p.add_argument("-k", type=int, default=10)
            p.add_argument("--model", default="MODEL_1M_10BIT")
    args = parser.parse_args(argv)
    if args.command == "token":
        try:
            return _token(args)
        except (ValueError, OSError) as error:
            print(f"error: {error}", file=sys.stderr)
            return 2
    return _client_command(args)


if __name__ == "__main__":
    sys.exit(main())
