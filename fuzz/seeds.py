#!/usr/bin/env python3
"""fuzz/seeds.py FRAMES... CORPUS: the seed corpus of the BACnet fuzz targets from captured datagrams.

FRAMES has one datagram a line, "LABEL HEX" (fuzz/seeds.sh writes it; LABEL says who sent it),
or "LABEL HEX LAYER" for bytes that are not a whole datagram: an npdu, an apdu or a value. Lines
starting with '#' are comments.
Each datagram goes, whole or as its NPDU, APDU or values, to the targets that take that part:
CORPUS/<target>/<label>_<kind>. The first two datagrams of each kind from each sender are kept,
the same bytes once per target. Run by hand; CI only reads the result.
"""
import collections
import os
import sys


def npdu_header(npdu):
    """(control, size of the NPDU header) or None."""
    if len(npdu) < 2 or npdu[0] != 1:
        return None
    control, at = npdu[1], 2
    if control & 0x20:  # DNET, DLEN, DADR
        if len(npdu) < at + 3:
            return None
        at += 3 + npdu[at + 2]
    if control & 0x08:  # SNET, SLEN, SADR
        if len(npdu) < at + 3:
            return None
        at += 3 + npdu[at + 2]
    if control & 0x20:  # hop count
        at += 1
    if at > len(npdu):
        return None
    return control, at


def apdu_kind(apdu):
    if not apdu:
        return None
    kind = apdu[0] >> 4
    if kind == 0 and len(apdu) >= 4:
        segmented = apdu[0] & 0x08
        service = apdu[5] if segmented and len(apdu) > 5 else apdu[3]
        return {12: "rp_request", 14: "rpm_request", 15: "wp_request"}.get(service, "request_%d" % service)
    if kind == 1 and len(apdu) >= 2:
        return {0: "i_am", 8: "who_is"}.get(apdu[1], "unconfirmed_%d" % apdu[1])
    services = {12: "rp", 14: "rpm", 15: "wp"}
    if kind == 2 and len(apdu) >= 3:
        return "simple_ack"
    if kind == 3 and len(apdu) >= 3:
        if apdu[0] & 0x08:
            return "segmented_ack"
        return {12: "rp_ack", 14: "rpm_ack"}.get(apdu[2], "ack_%d" % apdu[2])
    if kind == 5 and len(apdu) >= 3:
        return "error_" + services.get(apdu[2], str(apdu[2]))
    return {6: "reject", 7: "abort"}.get(kind)


def read_tag(b, at):
    """(number, context, lvt, content start, content length) of the tag at `at`, or None."""
    if at >= len(b):
        return None
    first = b[at]
    number, context, lvt = first >> 4, bool(first & 0x08), first & 0x07
    at += 1
    if number == 15:
        if at >= len(b):
            return None
        number = b[at]
        at += 1
    if lvt in (6, 7) and context:
        return number, context, lvt, at, 0
    if not context and number == 1:  # application boolean: the value is the LVT
        return number, context, lvt, at, 0
    length = lvt
    if lvt == 5:
        if at >= len(b):
            return None
        length = b[at]
        at += 1
        if length in (254, 255):
            width = 2 if length == 254 else 4
            length = int.from_bytes(b[at:at + width], "big")
            at += width
    if at + length > len(b):
        return None
    return number, context, lvt, at, length


def values_in(b, at, closing):
    """The application values at the top level of b[at:] up to the closing tag [closing]."""
    out, depth = [], 0
    while True:
        t = read_tag(b, at)
        if t is None:
            return out
        number, context, lvt, start, length = t
        if context and lvt == 7:
            if depth == 0:
                return out
            depth -= 1
            at = start
            continue
        if context and lvt == 6:
            depth += 1
            at = start
            continue
        if depth == 0 and not context:
            out.append(b[at:start + length])
        at = start + length


def values_of(apdu, kind):
    """The application values an RP ACK or RPM ACK carries."""
    out = []
    if kind == "rp_ack":
        at = apdu.find(b"\x3e", 3)
        if at > 0:
            out += values_in(apdu, at + 1, 3)
    elif kind == "rpm_ack":
        at = 3
        while True:
            at = apdu.find(b"\x4e", at)
            if at < 0:
                break
            out += values_in(apdu, at + 1, 4)
            at += 1
    return out


TAG_NAMES = ["null", "boolean", "unsigned", "signed", "real", "double", "octet_string", "character_string",
             "bit_string", "enumerated", "date", "time", "object_identifier"]


def value_kind(v):
    """"real", "character_string_set5", ...: an application value's tag and, for a string, its set."""
    t = read_tag(v, 0)
    if t is None:
        return "value"
    number, context, lvt, start, length = t
    name = TAG_NAMES[number] if number < len(TAG_NAMES) else "tag%d" % number
    if number == 7 and length > 0:
        name += "_set%d" % v[start]
    return name


def parts(d, layer="datagram"):
    """(target, kind, bytes) for each part of d, a datagram or the layer named, that a target takes."""
    out = []
    npdu = apdu = None
    if layer == "value":
        return [("fuzz_bacnet_value", value_kind(d), d)] if d else []
    if layer == "npdu":
        npdu = d
    elif layer == "apdu":
        return apdu_parts(d, None)
    elif len(d) >= 4 and d[0] == 0x81:
        function = d[1]
        names = {0x00: "bvlc_result", 0x04: "forwarded_npdu", 0x05: "register_foreign_device",
                 0x09: "distribute_broadcast", 0x0A: "unicast", 0x0B: "broadcast"}
        out.append(("fuzz_bacnet_bvlc", names.get(function, "bvlc_%02x" % function), d))
        if function in (0x09, 0x0A, 0x0B):
            npdu = d[4:]
        elif function == 0x04:
            npdu = d[10:]
    elif len(d) >= 4 and d[0] == 0x82:
        function = d[1]
        names = {0x00: "bvll6_result", 0x01: "unicast6", 0x02: "broadcast6", 0x03: "address_resolution",
                 0x05: "address_resolution_ack", 0x06: "virtual_address_resolution",
                 0x07: "virtual_address_resolution_ack"}
        out.append(("fuzz_bacnet_ipv6", names.get(function, "bvll6_%02x" % function), d))
        if function == 0x01:
            npdu = d[10:]
        elif function == 0x02:
            npdu = d[7:]
    if npdu is None:
        return out
    header = npdu_header(npdu)
    if header is None:
        return out
    control, size = header
    routed = "routed_" if control & 0x28 else ""
    if control & 0x28 == 0x20 and npdu[2:4] == b"\xff\xff":
        routed = "global_"
    if control & 0x80:
        out.append(("fuzz_bacnet_npdu", routed + "network_message", npdu))
        return out
    apdu = npdu[size:]
    kind = apdu_kind(apdu)
    if kind is None:
        return out
    out.append(("fuzz_bacnet_npdu", routed + kind, npdu))
    unicast = layer == "datagram" and d[0] == 0x81 and d[1] == 0x0A
    return out + apdu_parts(apdu, d if unicast else None)


def apdu_parts(apdu, datagram):
    """The targets' parts of an APDU; those that take a datagram get `datagram` when given."""
    out = []
    kind = apdu_kind(apdu)
    if kind is None:
        return out
    d = datagram
    unicast = datagram is not None
    if kind in ("who_is", "i_am"):
        out.append(("fuzz_bacnet_who_is", kind, apdu))
    if kind in ("rpm_request", "rpm_ack"):
        out.append(("fuzz_bacnet_rpm", kind, apdu))
    if kind in ("wp_request", "simple_ack"):
        out.append(("fuzz_bacnet_write", kind, apdu))
    if kind in ("rp_ack", "reject", "abort", "segmented_ack") or kind.startswith("error_"):
        out.append(("fuzz_bacnet_reply", kind, d if unicast else apdu))
    if kind.endswith("request") or kind.startswith("request_"):
        out.append(("fuzz_bacnet_request", kind, d if unicast else apdu))
    if kind == "rp_ack":
        out.append(("fuzz_bacnet_value", kind, apdu))
    for v in values_of(apdu, kind):
        out.append(("fuzz_bacnet_value", value_kind(v), v))
    return out


def lines_of(names):
    for name in names:
        with open(name) as f:
            yield from f


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    frames, corpus = sys.argv[1:-1], sys.argv[-1]
    kept = collections.Counter()
    seen = collections.defaultdict(set)
    written = 0
    for line in lines_of(frames):
        fields = line.split()
        if not fields or fields[0].startswith("#"):
            continue
        label, payload, layer = (fields + ["datagram"])[:3]
        for target, kind, data in parts(bytes.fromhex(payload), layer):
            key = (target, label, kind)
            if data in seen[target] or kept[key] >= 2:
                continue
            seen[target].add(data)
            kept[key] += 1
            name = "%s_%s" % (label, kind) + ("" if kept[key] == 1 else "_%d" % kept[key])
            os.makedirs(os.path.join(corpus, target), exist_ok=True)
            with open(os.path.join(corpus, target, name), "wb") as out:
                out.write(data)
            written += 1
    print("%d seed files in %s" % (written, corpus))


if __name__ == "__main__":
    main()
