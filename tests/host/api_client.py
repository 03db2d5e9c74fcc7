"""Independent client of vqbridge's Thrift services, built on the Python code generated
from the same interface definition.

  api_client.py GEN_PY_DIR encode   writes the calls: per call a channel byte, a 4-byte
                                    big-endian length and one TJSONProtocol message
  api_client.py GEN_PY_DIR decode   reads the replies (4-byte length, message; length 0
                                    for none) and prints one line per call
"""
import struct
import sys

sys.path.insert(0, sys.argv[1])

from thrift.protocol import TJSONProtocol  # noqa: E402
from thrift.protocol.TProtocol import TType  # noqa: E402
from thrift.Thrift import TApplicationException, TMessageType  # noqa: E402
from thrift.transport import TTransport  # noqa: E402

from api import ApiService, EventService  # noqa: E402

API, EVENT = 0, 1
SERVICES = {API: ApiService, EVENT: EventService}


def generated(channel, name, args):
    """A call written by the generated client's send_ method."""
    def write(prot):
        client = SERVICES[channel].Client(prot)
        getattr(client, "send_" + name)(*args)
    return write


def raw(name, mtype, seqid, fields):
    """A hand-made call: fields are (id, ttype, value) written in order."""
    def write(prot):
        prot.writeMessageBegin(name, mtype, seqid)
        prot.writeStructBegin("args")
        for fid, ttype, value in fields:
            prot.writeFieldBegin("f", ttype, fid)
            {TType.STRING: prot.writeString, TType.I32: prot.writeI32}[ttype](value)
            prot.writeFieldEnd()
        prot.writeFieldStop()
        prot.writeStructEnd()
        prot.writeMessageEnd()
    return write


CALLS = [
    (API, "startEventLoop", generated(API, "startEventLoop", [])),
    (API, "proxyInfo", generated(API, "proxyInfo", [])),
    (API, "nativeInfo", generated(API, "nativeInfo", [])),
    (API, "queryCerts", generated(API, "queryCerts", ['{"tokenGuid":"1#\u00fcml\u00e4ut"}'])),
    (API, "queryCerts", generated(API, "queryCerts", ["none"])),
    (API, "queryCerts", generated(API, "queryCerts", ["throw-std"])),
    (API, "queryTokens", generated(API, "queryTokens", [])),
    (API, "login", generated(API, "login", ["1#tok", "bad"])),
    (API, "login", generated(API, "login", ["1#tok", ""])),
    (API, "connect", generated(API, "connect", ["example.test", 443, "1#cert"])),
    (API, "connect", generated(API, "connect", ["example.test", 0, "1#cert"])),
    (API, "nativeInfo", generated(API, "nativeInfo", [])),  # second time the handler throws
    (EVENT, "waitForEvent", generated(EVENT, "waitForEvent", [])),
    (EVENT, "logEntry", generated(EVENT, "logEntry", [])),
    (EVENT, "tokenConnected", generated(EVENT, "tokenConnected", [])),
    (EVENT, "tokenDisconnected", generated(EVENT, "tokenDisconnected", [])),
    (EVENT, "queryTokens", raw("queryTokens", TMessageType.CALL, 7, [])),
    (API, "Login", raw("Login", TMessageType.CALL, 8, [])),
    (API, "login", raw("login", TMessageType.ONEWAY, -2147483648, [(1, TType.STRING, "one-way")])),
    (API, "login", raw("login", TMessageType.REPLY, 9, [])),
    (API, "login", raw("login", TMessageType.CALL, 10, [(1, TType.STRING, "no pin")])),
    (API, "connect", raw("connect", TMessageType.CALL, 11,
                         [(9, TType.STRING, "extra"), (2, TType.STRING, "443"), (1, TType.STRING, "h")])),
]


def encode():
    out = bytearray()
    for channel, _, write in CALLS:
        buf = TTransport.TMemoryBuffer()
        write(TJSONProtocol.TJSONProtocol(buf))
        payload = buf.getvalue()
        out += struct.pack(">BI", channel, len(payload)) + payload
    sys.stdout.buffer.write(bytes(out))


def decode():
    data = sys.stdin.buffer.read()
    pos = 0
    for channel, expected, _ in CALLS:
        (length,) = struct.unpack_from(">I", data, pos)
        pos += 4
        payload = data[pos:pos + length]
        pos += length
        if not payload:
            print("no reply")
            continue
        prot = TJSONProtocol.TJSONProtocol(TTransport.TMemoryBuffer(payload))
        name, mtype, seqid = prot.readMessageBegin()
        if mtype == TMessageType.EXCEPTION:
            x = TApplicationException()
            x.read(prot)
            print("%s %d exception %d %s" % (name, seqid, x.type, x.message))
            continue
        result = getattr(SERVICES[channel], name + "_result")()
        result.read(prot)
        prot.readMessageEnd()
        fields = ["%s=%r" % (k, v) for k, v in sorted(result.__dict__.items()) if v is not None]
        print("%s %d reply %s" % (name, seqid, " ".join(fields)))
    if pos != len(data):
        print("trailing bytes")


{"encode": encode, "decode": decode}[sys.argv[2]]()
