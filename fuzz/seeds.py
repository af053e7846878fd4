#!/usr/bin/env python3
"""fuzz/seeds.py FRAMES... CORPUS: the seed corpus of the BACnet fuzz targets from captured datagrams.

FRAMES has one datagram a line, "LABEL HEX" (fuzz/seeds.sh writes it; LABEL says who sent it),
or "LABEL HEX LAYER" for bytes that are not a whole datagram: an npdu, an apdu or a value. Lines
starting with '#' are comments.
Each datagram goes, whole or as its NPDU, APDU or values, to the targets that take that part:
CORPUS/<target>/<label>_<kind>. The first two datagrams of each kind from each sender are kept,
the same bytes once per target. The two glue targets get sequences of datagrams (glue_seeds).
Run by hand; CI only reads the result.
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


DEVICES = ("bacserv", "sim", "npm_sim", "sim6", "router", "bbmd")


def glued(setup, datagrams):
    """A glue target's input: its set-up (a flag octet, or bytes), then each datagram after its
    16-bit length."""
    head = bytes([setup]) if isinstance(setup, int) else setup
    return head + b"".join(len(d).to_bytes(2, "big") + d for d in datagrams)


def kinds_of(d):
    return {kind for target, kind, _ in parts(d) if target in ("fuzz_bacnet_npdu", "fuzz_bacnet_ipv6")}


def glue_seeds(sent):
    """(target, name, bytes) of the two glue targets, from the datagrams each label sent, in order.

    bacnet-sim: each client's requests in turn (BACnet/IP, BACnet/IPv6, each twice for its memory,
    those through a router to it on network 5). discover: each device's I-Am and then its replies
    (once more with a timeout first, for the ReadProperty fallback); the router's with a codec-written
    refusal of its network."""
    out = []
    for label, ds in sent.items():
        if label in DEVICES:
            continue
        requests = [d for d in ds if any(k.endswith("request") or k.startswith("request_") or "who_is" in k
                                         or k.startswith("address_resolution") or k.startswith("virtual_address")
                                         for k in kinds_of(d))]
        v4 = few_of_each([d for d in requests if d[0] == 0x81])
        v6 = few_of_each([d for d in requests if d[0] == 0x82])
        routed = [d for d in v4 if any(k.startswith("routed_") for k in kinds_of(d))]
        if v4:
            out.append(("fuzz_bacnet_sim", label + "_requests", glued(0, v4)))
            out.append(("fuzz_bacnet_sim", label + "_requests_twice", glued(4, [d for d in v4 for _ in (0, 1)])))
        if v6:
            out.append(("fuzz_bacnet_sim", label + "_requests6", glued(1, v6)))
        if routed:
            out.append(("fuzz_bacnet_sim", label + "_routed", glued(2, routed + v4[:4])))
    for label in DEVICES:
        ds = sent.get(label, [])
        i_ams = [d for d in ds if any(k.endswith("i_am") for k in kinds_of(d))]
        replies = [d for d in ds if d[1] in (0x0A, 0x01) and not any(k.endswith("i_am") for k in kinds_of(d))]
        if label == "router":
            replies += [d for d in sent.get("encoder", []) if d[:2] == b"\x81\x0a" and d[4:6] == b"\x01\x80"]
        if not i_ams:
            continue
        setup = bytes([0])
        if i_ams[0][0] == 0x82:
            # BACnet/IPv6: our VMAC is the one the replies are addressed to.
            to = next((d[7:10] for d in replies if d[0] == 0x82 and d[1] == 0x01), b"\0\0\0")
            setup = bytes([1]) + to
        out.append(("fuzz_discover", label + "_session", glued(setup, [i_ams[0]] + replies[:30])))
        if label in ("bacserv", "sim"):
            out.append(("fuzz_discover", label + "_session_timeout", glued(setup, [i_ams[0], b""] + replies[:30])))
    encoder = sent.get("encoder", [])
    forwarded = [d for d in encoder if d[:2] == b"\x81\x04"]
    if forwarded:
        out.append(("fuzz_discover", "encoder_forwarded_i_am", glued(0, forwarded + sent.get("bacserv", [])[:12])))
    broadcast6 = [d for d in encoder if d[:2] == b"\x82\x02"]
    if broadcast6:
        out.append(("fuzz_discover", "encoder_broadcast6_i_am", glued(b"\x01\x0a\x0b\x0c", broadcast6)))
    return out


def few_of_each(datagrams, most=3):
    """The datagrams in order, at most `most` of each kind."""
    count, out = collections.Counter(), []
    for d in datagrams:
        key = tuple(sorted(kinds_of(d)))
        if count[key] < most:
            count[key] += 1
            out.append(d)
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
    sent = collections.defaultdict(list)
    written = 0
    for line in lines_of(frames):
        fields = line.split()
        if not fields or fields[0].startswith("#"):
            continue
        label, payload, layer = (fields + ["datagram"])[:3]
        if layer == "datagram" and bytes.fromhex(payload) not in sent[label]:
            sent[label].append(bytes.fromhex(payload))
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
    for target, name, data in glue_seeds(sent):
        os.makedirs(os.path.join(corpus, target), exist_ok=True)
        with open(os.path.join(corpus, target, name), "wb") as out:
            out.write(data)
        written += 1
    print("%d seed files in %s" % (written, corpus))


if __name__ == "__main__":
    main()
