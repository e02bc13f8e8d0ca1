"""The memory service's messages, as Python classes.

They are built at import from the descriptors compiled into the package's
native module (the very schema the server is built from), in a descriptor
pool of their own: no generated code to keep in step, and no clash with
another copy of the same files in protobuf's default pool.
"""

from __future__ import annotations

from typing import Any

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

from .. import _native_ext

__all__ = [
    "POOL", "message_class", "Chunk", "ChunkSelectorProto", "ChunkProducerProto", "GetRequest",
    "GetResponse", "SetRequest", "SetResponse", "StreamRequest", "StreamResponse", "Session",
    "MemoryStats", "SelectorExtra", "Domain", "Pod", "BundleSeed", "HyperBinaryProto", "Privilege",
]

POOL = descriptor_pool.DescriptorPool()
for _file in _native_ext.schema_files():
    POOL.Add(descriptor_pb2.FileDescriptorProto.FromString(_file))


def message_class(full_name: str) -> Any:
    """The class of the message named `full_name` ("orvane.api.Chunk")."""
    return message_factory.GetMessageClass(POOL.FindMessageTypeByName(full_name))


Chunk: Any = message_class("orvane.api.Chunk")
ChunkSelectorProto: Any = message_class("orvane.api.ChunkSelectorProto")
ChunkProducerProto: Any = message_class("orvane.api.ChunkProducerProto")
GetRequest: Any = message_class("orvane.api.GetRequest")
GetResponse: Any = message_class("orvane.api.GetResponse")
SetRequest: Any = message_class("orvane.api.SetRequest")
SetResponse: Any = message_class("orvane.api.SetResponse")
StreamRequest: Any = message_class("orvane.api.StreamRequest")
StreamResponse: Any = message_class("orvane.api.StreamResponse")
Session: Any = message_class("orvane.api.Session")
MemoryStats: Any = message_class("orvane.api.MemoryStats")
SelectorExtra: Any = message_class("orvane.api.SelectorExtra")
Domain: Any = message_class("orvane.api.Domain")
Pod: Any = message_class("orvane.api.Pod")
BundleSeed: Any = message_class("orvane.api.BundleSeed")
HyperBinaryProto: Any = message_class("orvane.api.HyperBinaryProto")

#: The privilege classes by name, from the schema.
Privilege: dict[str, int] = {
    v.name: v.number for v in POOL.FindEnumTypeByName("orvane.api.Privilege").values}
