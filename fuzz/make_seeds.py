#!/usr/bin/python3
"""Writes seed corpora of valid wire units and client messages, one folder per fuzz target.

Usage: make_seeds.py OUT_DIR
"""
import json
import pathlib
import struct
import sys
import zlib

import msgpack

# (type byte, variant name, field names, sample values)
CLIENT = [
    (0x01, "Auth", ["token", "client_info", "last_session_hint", "app_pubkey"],
     ["tok", ["ios", "1.0"], [7, "iTerm2", "zsh"], b"\x01" * 32]),
    (0x02, "ListWindows", None, None),
    (0x03, "ConnectWindow", ["window_id", "frame_ack"], [42, True]),
    (0x3D, "FrameApplied", ["window_id", "seq"], [42, 9]),
    (0x04, "DisconnectWindow", ["window_id"], [42]),
    (0x10, "InputTap", ["window_id", "x", "y"], [42, 0.5, 0.25]),
    (0x11, "InputKey", ["window_id", "key", "modifiers"], [42, "Enter", ["shift", "ctrl"]]),
    (0x12, "InputScroll", ["window_id", "x", "y", "dx", "dy"], [42, 0.5, 0.5, -3.0, 4.0]),
    (0x19, "InputScrollPage", ["window_id", "direction", "amount_ratio", "x", "y"], [42, "Down", 0.8, 0.5, 0.5]),
    (0x3A, "InputTabCycle", ["window_id", "direction"], [42, {"Prev": None}]),
    (0x3B, "ListTabs", ["window_id"], [42]),
    (0x3C, "InputTabSelect", ["window_id", "tab_index"], [42, 2]),
    (0x13, "InputDragStart", ["window_id", "x", "y"], [42, 0.1, 0.2]),
    (0x14, "InputDragMove", ["window_id", "x", "y"], [42, 0.3, 0.4]),
    (0x15, "InputDragEnd", ["window_id", "x", "y"], [42, 0.5, 0.6]),
    (0x16, "InputRightClick", ["window_id", "x", "y"], [42, 0.7, 0.8]),
    (0x20, "ClipboardCopy", ["window_id"], [42]),
    (0x21, "ClipboardPaste", ["window_id", "text"], [42, "hello \u00e9"]),
    (0x31, "UnlockRequest", ["secret"], ["pw"]),
    (0x32, "SetFrameRate", ["fps"], [15]),
    (0x33, "SetJpegQuality", ["quality"], [65]),
    (0x34, "RequestFullFrame", ["window_id"], [42]),
    (0x35, "ResizeWindow", ["window_id", "dw", "dh"], [42, -10, 20]),
    (0x30, "OpenTerminal", None, None),
    (0x36, "RequestAgentLogs", None, None),
    (0xA0, "Heartbeat", None, None),
    (0x37, "LatencyPing", ["client_ms"], [1700000000123]),
    (0x38, "SetPreferredTerminal", ["terminal"], ["kitty"]),
    (0x39, "TerminalPreferenceRequest", None, None),
]


def pack(v, **kw):
    return msgpack.packb(v, use_bin_type=True, **kw)


def client_seeds():
    for index, (t, name, fields, values) in enumerate(CLIENT):
        if fields is None:
            forms = [pack(name), pack({name: None}), pack(index), pack({index: None})]
        else:
            forms = [
                pack({name: values}),
                pack({name: values}, use_single_float=True),
                pack({name: dict(zip(fields, values))}),
                pack({index: {i: v for i, v in enumerate(values)}}),
            ]
            if all(isinstance(v, int) and 0 <= v < 256 and not isinstance(v, bool) for v in values):
                forms.append(pack({name: bytes(values)}))
        for form in forms:
            yield bytes([t]) + form


def frame(t, payload):
    return bytes([1, t]) + struct.pack(">I", len(payload)) + payload


def frame_v2(t, counter, ciphertext, dedup=None):
    head = bytes([2, t]) + struct.pack(">QI", counter, len(ciphertext))
    if dedup is not None:
        head += struct.pack(">Q", dedup)
    return head + ciphertext


def envelope(n, message):
    return bytes([3, n]) + struct.pack(">I", len(message)) + message


def video_seeds():
    """The account service's answers and the desktop-login QR (base https://accounts.example.com, decoded at
    2026-01-01T00:00:00Z by the fuzz targets)."""
    account = {"account_id": "acct-1", "email": "ann@example.com", "display_name": None}
    route = {"relay_id": "r1", "signal_url": "wss://relay.example/v2/signal", "route_epoch": 3,
             "viewer_ticket": "vt", "prewarm_ticket": "pt", "ticket_expires_in_s": 60, "generation": 2}
    records = [
        {"access_token": "at-1", "refresh_token": "rt-1", "access_expires_in_s": 900,
         "refresh_expires_in_s": 2592000.5, "account": account},
        {"account": account, "access_token": "at", "access_expires_at": "2026-01-01T00:15:00.000Z",
         "refresh_token": "rt", "refresh_expires_at": "2026-01-31T00:00:00.250001Z"},
        {"devices": [{"device_id": "d1", "name": "Mac", "platform": "macos", "fingerprint": "fp",
                      "capabilities": {"file": True}, "status": "online", "last_seen_at": "2026-01-01T00:00:00+08:00",
                      "owner": True, "favorite": False}]},
        {"claim_id": "c1", "claim_secret": "s", "scan_token": "t", "confirmation_code": "123456",
         "device_fingerprint": "f", "expires_at": "2026-01-01T00:05:00Z",
         "qr_payload": {"claim_id": "c1", "scan_token": "t", "version": 2}},
        {"claim_id": "c1", "device_name": "Mac", "confirmation_code": "1", "state": "awaiting_device_confirmation",
         "capabilities": {}},
        {"invites": [{"invite_id": "i1", "device_id": "d1", "scopes": ["view", 3], "expires_at": "2026-01-02",
                      "state": "awaiting_approval", "redeemed_by": "acct-2", "grant_id": None}]},
        {"notifications": [{"notification_id": "n1", "kind": "k", "title": "t", "body": "b",
                            "created_at": "2026-01-01T00:00:00Z", "read_at": None}]},
        {"grant": {"grant_id": "g1", "device_id": "d1", "grantee_account_id": "a2", "scopes": ["view"],
                   "version": 1, "expires_at": "2026-02-01T00:00:00Z"}},
        {"session_id": "s1", "device_id": "d1", "mode": "control", "scopes": ["view", "control"],
         "state": "pending", "expires_at": "2026-01-01T00:02:00Z", "routes": [route]},
        {"relays": [route, {"relay_id": "r2", "signal_url": "wss://[::1]:8443/x", "expires_in_s": 30}]},
        {"email_otp": True, "desktop_qr_login": True, "apple_oidc": False, "google_oidc": False,
         "demo_passcode": False},
        {"challenge_id": "c", "nonce": "n", "expires_in_s": 300, "provider": "apple", "email": None,
         "linked_at": "2026-01-01T00:00:00Z"},
    ]
    payload = {"service_url": "https://accounts.example.com", "type": "desktop_login",
               "challenge_id": "challenge-0001", "approval_secret": "approval-secret-1",
               "device_name": "Ann's Mac", "platform": "macos", "expires_at": "2026-01-01T00:05:00.000Z"}
    challenge = {"challenge_id": "challenge-0001", "approval_secret": "approval-secret-1",
                 "poll_secret": "poll-secret-0001", "qr_payload": payload, "expires_in_s": 300,
                 "device_name": "Ann's Mac", "platform": "macos"}
    as_bytes = lambda items: [json.dumps(i, ensure_ascii=False).encode() for i in items]
    return {
        "tarvo_records_fuzz": as_bytes(records),
        "tarvo_qr_payload_fuzz": as_bytes([challenge, payload, dict(payload, scan_token="x"),
                                           dict(payload, service_url="HTTPS://Accounts.Example.com:443/")]),
    }


def file_channel_seeds():
    """Chunk frames, offers and stored histories of the file channel "tarvo-files-v2"."""
    tid = bytes(range(16))
    chunk = lambda offset, payload: b"TVOF\x01\x01" + tid + struct.pack(">Q", offset) + payload
    offer = {"type": "file_offer", "transfer_id": tid.hex(), "name": "report.pdf", "size": 1048576,
             "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}
    entry = {"transfer_id": tid.hex(), "name": "a.txt", "size": 3, "direction": "sent", "result": "已送达",
             "updated_at": "2026-01-01T00:00:00.000Z"}
    dump = lambda v: json.dumps(v, ensure_ascii=False).encode()
    return {
        "tarvo_file_chunk_fuzz": [chunk(0, b"x"), chunk(262144, bytes(range(256)) * 64), chunk(2**63, b"ab"),
                                  chunk(0, b"")],
        "tarvo_file_offer_fuzz": [dump(offer), dump(dict(offer, name="报告 (1).pdf", size=0)),
                                  dump(dict(offer, name="a\u202etxt.exe")), dump(dict(offer, size=1.5))],
        "tarvo_file_history_fuzz": [dump([entry, dict(entry, direction="received", result="已保存",
                                                      updated_at="2026-01-01T08:00:00+08:00")]),
                                    dump([dict(entry, size=-1), 7, entry]), b"[]", b"{}"],
    }


def thumbnail_seeds():
    """Thumbnails as the sharing side sends them (decoded from base64): a small PNG, a small JPEG, a GIF."""
    def png(width, height):
        row = b"\x00" + b"\x20\x60\xa0" * width
        chunk = lambda kind, body: (struct.pack(">I", len(body)) + kind + body +
                                    struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))
        header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(row * height)) +
                chunk(b"IEND", b""))
    jpeg = bytes.fromhex(
        "ffd8ffe000104a46494600010100000100010000ffdb004300100b0c0e0c0a100e0d0e1211101318281a181616183123251d"
        "283a333d3c3933383740485c4e404457453738506d51575f626768673e4d71797064785c656763ffdb004301111212181518"
        "2f1a1a2f63423842636363636363636363636363636363636363636363636363636363636363636363636363636363636363"
        "6363636363636363ffc00011080002000203012200021101031101ffc4001f00000105010101010101000000000000000001"
        "02030405060708090a0bffc400b5100002010303020403050504040000017d01020300041105122131410613516107227114"
        "328191a1082342b1c11552d1f02433627282090a161718191a25262728292a3435363738393a434445464748494a53545556"
        "5758595a636465666768696a737475767778797a838485868788898a92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5"
        "b6b7b8b9bac2c3c4c5c6c7c8c9cad2d3d4d5d6d7d8d9dae1e2e3e4e5e6e7e8e9eaf1f2f3f4f5f6f7f8f9faffc4001f010003"
        "0101010101010101010000000000000102030405060708090a0bffc400b51100020102040403040705040400010277000102"
        "031104052131061241510761711322328108144291a1b1c109233352f0156272d10a162434e125f11718191a262728292a35"
        "363738393a434445464748494a535455565758595a636465666768696a737475767778797a82838485868788898a92939495"
        "969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3c4c5c6c7c8c9cad2d3d4d5d6d7d8d9dae2e3e4e5e6e7e8e9ea"
        "f2f3f4f5f6f7f8f9faffda000c03010002110311003f00eb345b5b77d12c19e08999ada324940493b4514515e74fe2679353"
        "e37ea7ffd9")
    gif = b"GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;"
    return {"tarvo_thumbnail_fuzz": [png(4, 3), png(1025, 1), jpeg, gif]}


def video_signal_seeds():
    """Control envelopes, and scripts of relay frames for one agent connection (records split by 0x1E, see
    tarvo_signal_frame_fuzz.cpp)."""
    def env(request_id, type_, body):
        return json.dumps({"protocol": "tarvo.video", "version": 2, "request_id": request_id,
                           "message": {"type": type_, "body": body}}, separators=(",", ":")).encode()
    s = {"session_id": "sess-1", "generation": 3, "route_epoch": 2}
    stream = {"target_id": "display-1", "stream_epoch": 1, "geometry_version": 1, "width": 1920, "height": 1080,
              "codec": "h264"}
    envelopes = [
        env("input-7", "input", dict(s, owner_epoch=5, target_id="display-1", stream_epoch=1, geometry_version=1,
                                     seq=7, action={"kind": "text", "text": "héllo 😀"})),
        env("c-1", "commit", dict(s, attempt_id="a-1", attempt_seq=1, path_id="p", commit_id="c",
                                  expected_owner_epoch=0)),
        env("sc-1", "stream_configured", dict(s, owner_epoch=5, stream=stream)),
        env("e-1", "error", {"code": "stale_owner", "message": "owner moved on"}),
        env("h-1", "agent_hello", {"agent_boot_id": "boot-1", "mode": "native_bridge"}),
        env("k-1", "input", dict(s, owner_epoch=5, target_id="display-1", stream_epoch=1, geometry_version=1,
                                 seq=8, action={"kind": "key", "code": 4, "pressed": True})),
    ]
    j = lambda o: json.dumps(o, separators=(",", ":"))
    pong = j({"type": "session_pong", "session_id": "sess-1", "generation": 3, "route_epoch": 2,
              "status": "active", "lease_ttl_s": 5})
    rs = "\x1e"
    scripts = [
        rs.join(["T" + j({"type": "challenge", "relay_id": "r", "nonce_id": "n", "nonce": "x"}),
                 "T" + j({"type": "auth_ok", "presence_role": "primary"}), "Ksess-1", "A\x01", "T" + pong,
                 "T" + j({"type": "slow"}), "T" + pong, "A\x03",
                 "T" + j({"type": "answer", "session_id": "sess-1", "generation": 3, "route_epoch": 2}),
                 "T" + j({"type": "session_revoked", "session_id": "sess-1"}), "A\x07"]),
        rs.join(["Ksess-1", "S" + j({"type": "candidate", "candidate": "c"}), "A\x06",
                 "T" + j({"type": "route_changed", "session_id": "x"}), "B\x01\x02", "T[1]"]),
        rs.join(["T" + j({"type": "boom"}), "A\x2e", "T" + j({"type": "pong"})]),
    ]
    lines = [b"\x01" + envelopes[0] + b"\n" + envelopes[3] + b"\r\n",
             b"\x07" + envelopes[2] + b"\r" + b"garbage\n\xff\xfe\n" + envelopes[4],
             b"\x10" + envelopes[1] + b"\r" + b"\n\r\r\n" + envelopes[5]]
    request = {"type": "session_requested", "session_id": "sess-1", "generation": 0, "route_epoch": 1,
               "mode": "control", "recovery": False}
    requests = [j(request), j(dict(request, generation=2.5, mode="view", recovery=True)),
                j(dict(request, generation="1")), j(dict(request, route_epoch=0)), j({"type": "session_requested"})]
    # One phone's session with the native bridge (session sess-1, generation 1, route epoch 1), line by line.
    b = {"session_id": "sess-1", "generation": 1, "route_epoch": 1}
    setup = [env("r-1", "prepare", dict(b, attempt_id="attempt-1", attempt_seq=1, path_id="rtc-1")),
             env("r-2", "commit", dict(b, attempt_id="attempt-1", attempt_seq=1, path_id="rtc-1", commit_id="c-1",
                                       expected_owner_epoch=0)),
             env("r-3", "select_target", dict(b, owner_epoch=1, target_id="display-0")),
             env("r-4", "input", dict(b, owner_epoch=1, target_id="display-0", stream_epoch=1, geometry_version=1,
                                      seq=1, action={"kind": "release_all"})),
             env("r-5", "retarget", dict(b, owner_epoch=1, target_id="77", width=604, height=394,
                                         geometry_version=2)),
             env("r-6", "input", dict(b, owner_epoch=1, target_id="77", stream_epoch=2, geometry_version=2, seq=1,
                                      action={"kind": "text", "text": "echo hello\n"})),
             env("r-7", "reset_media", dict(b, owner_epoch=1)),
             env("lease-1", "lease_refresh", dict(b, lease_ttl_s=5)),
             env("r-8", "session_revoke", dict(b, reason="closed"))]
    bridge = [b"\n".join(setup), b"\n".join(setup[:3] + [b"garbage", envelopes[3], setup[4], setup[3]])]
    return {
        "tarvo_native_bridge_fuzz": bridge,
        "tarvo_wire_envelope_fuzz": envelopes,
        "tarvo_signal_frame_fuzz": [x.encode() for x in scripts],
        "tarvo_bridge_lines_fuzz": lines,
        "tarvo_session_request_fuzz": [x.encode() for x in requests],
        "tarvo_control_text_fuzz": [x.encode() for x in [
            '{"type":"keepalive"}', '{"type": "keepalive"}', j({"type": "switch_target", "id": "w-7", "kind": 3}),
            j({"type": "quality", "target_height": 720.9, "max_fps": "30"}), env("i-1", "input", s).decode(),
            j({"candidate": "candidate:1 1 UDP 2015363327 127.0.0.1 45069 typ host", "sdpMid": "video0",
               "sdpMLineIndex": 0.0}),
            j({"kind": "pointer_move", "action": {"kind": 5}}),
            j({"ice_servers": [{"urls": ["stun:stun.example:3478", "turns:t.example:5349?transport=tcp"],
                                "username": "u@x:y", "credential": "p/w d"}, {"urls": "turn:[::1]:3478"}]}),
            j({"screens": [{"id": "1", "is_main": True, "width": 1920, "height": 1080, "thumb": "QUJD" * 40}],
               "windows": [{"id": "77", "name": "Notes", "owner": "Notes", "pid": 501, "thumb": "QUJD" * 300},
                           {"id": "78", "name_is_fallback": True}]})]],
    }


def viewer_seeds():
    """Scripts for the viewer (records split by 0x1E, see tarvo_viewer_fuzz.cpp): a whole set-up on the control
    channel, inputs and their answers, targets, statistics ticks and failures of the signalling."""
    j = lambda o: json.dumps(o, separators=(",", ":"), ensure_ascii=False)
    def env(request_id, type_, body):
        return j({"protocol": "tarvo.video", "version": 2, "request_id": request_id,
                  "message": {"type": type_, "body": body}})
    s = {"session_id": "sess-1", "generation": 7, "route_epoch": 3}
    target = {"id": "display-1", "kind": "screen", "width": 1920, "height": 1080, "geometry_version": 1}
    stream = {"target_id": "display-1", "stream_epoch": 1, "geometry_version": 1, "width": 1920, "height": 1080,
              "codec": "h264"}
    setup = [
        j({"type": "native_target", "target": target, "input_available": True, "switched": False}),
        env("cr-1", "candidate_ready", dict(s, attempt_id="attempt-1", path_id="rtc-1", current_owner_epoch=1)),
        env("req-2", "committed", {"generation": 7, "route_epoch": 3, "agent_boot_id": "b", "session_id": "sess-1",
                                   "owner_epoch": 2, "path_id": "rtc-1"}),
        env("sc-1", "stream_configured", dict(s, owner_epoch=2, stream=stream)),
        j({"type": "input_applied", "seq": 1}),
    ]
    rs = "\x1e"
    scripts = [
        rs.join(setup + ["I\x00", "I\x01", j({"type": "input_failed", "seq": 2, "code": "target_occluded"}),
                         j({"type": "media_status", "state": "active"}), "A\x14", "A\x14", "P\x03", "A\x28",
                         "A\x28"]),
        rs.join(setup + ["T\x00", j({"type": "targets", "batch": [{"id": "w-1", "type": "window"}], "index": 0,
                                       "more": True}),
                         j({"type": "targets", "batch": [{"id": "display-1", "type": "screen", "is_main": True}],
                            "index": 40}),
                         "T\x01w-1", j({"type": "native_target", "target": dict(target, id="w-1", geometry_version=2),
                                        "switched": True}),
                         j({"type": "target_lost", "id": "w-1", "reason": "window_hidden"}), "A\xff"]),
        rs.join(setup[:2] + ["S" + j({"type": "candidate", "generation": 7, "session_id": "sess-1", "route_epoch": 3,
                                      "candidate": {"candidate": "candidate:1", "sdpMid": "0", "sdpMLineIndex": 0}}),
                             "S" + j({"type": "error", "code": "busy"}), j({"type": "clipboard_content", "text": "x"}),
                             "S" + j({"type": "peer_left"}), "A\x08", "{}", "[1]"]),
    ]
    return {"tarvo_viewer_fuzz": [x.encode() for x in scripts]}


def p2p_packet(seq, msg_type, payload, length=None):
    length = min(len(payload), 0xFFFF) if length is None else length
    return bytes([2]) + struct.pack(">IBH", seq, msg_type, length) + payload


def p2p_record(step, datagram):
    return bytes([step]) + struct.pack(">H", len(datagram)) + datagram


def signal_seeds():
    """Relay texts: every signal, relay frames and near misses."""
    ep = '[{"ip":"203.0.113.1","port":40000},["2001:db8::1",9]]'
    return [t.encode() for t in [
        '{"type":"p2p_offer","agent_srflx":' + ep + ',"agent_host":[],"nat_type":"unknown",'
        '"p2p_session_id":"0123456789abcdef","offer_unix_ms":1700000000123,"max_rounds":3}',
        '{"type":"p2p_answer","p2p_session_id":"","app_srflx":' + ep + ',"app_host":' + ep + ',"nat_type":"cone"}',
        '{"type":"p2p_sync_req","p2p_session_id":"a","t_app_ms":18446744073709551615}',
        '{"type":"p2p_sync_resp","p2p_session_id":"a","t_app_ms":1,"t_agent_ms":2}',
        '{"type":"p2p_go","p2p_session_id":"a","punch_at_unix_ms":5,"round":3,"round":1}',
        '{"type":"p2p_punch_received","p2p_session_id":"a","peer_reflexive_addr":"[::1]:5"}',
        '{"type":"p2p_established","p2p_session_id":"a","via":"birthday"}',
        '{"type":"p2p_demoted","p2p_session_id":"","reason":"quality"}',
        '{"type":"p2p_failed","p2p_session_id":"a","reason":"punch_timeout\\u00e9\\n"}',
        '{"type":"matched"}', '{"type":"p2p_ping"}', '[1,2]', '{"type":"p2p_go","round":1.5}',
    ]]


def stun_seeds():
    """Binding success responses in each address form, and an error response."""
    tid = bytes(range(1, 13))
    cookie = 0x2112A442

    def attr(t, family, port, ip, xor):
        if xor:
            port ^= cookie >> 16
            key = struct.pack(">I", cookie) + tid
            ip = bytes(a ^ b for a, b in zip(ip, key))
        body = struct.pack(">BBH", 0, family, port) + ip
        return struct.pack(">HH", t, len(body)) + body

    def msg(mtype, attrs):
        body = b"".join(attrs)
        return struct.pack(">HHI", mtype, len(body), cookie) + tid + body

    v4 = bytes([203, 0, 113, 9])
    v6 = bytes([0x20, 0x01, 0x0d, 0xb8] + [0] * 11 + [1])
    software = struct.pack(">HH", 0x8022, 5) + b"fake!\0\0\0"
    return [
        msg(0x0101, [attr(0x0020, 1, 5000, v4, True)]),
        msg(0x0101, [attr(0x0020, 2, 5000, v6, True)]),
        msg(0x0101, [software, attr(0x0001, 1, 6000, v4, False), attr(0x8020, 1, 7000, v4, True)]),
        msg(0x0101, [attr(0x0001, 2, 6000, v6, False)]),
        msg(0x0111, [software]),
    ]


def p2p_seeds():
    """Datagram streams for p2p_packet_fuzz: [time step][length][datagram] records."""
    data = p2p_packet(7, 1, bytes([2, 0x81]) + bytes(range(200)) * 15)  # 3010 bytes: 3 fragments
    frags = [p2p_packet(0, 9, struct.pack(">IBB", 1, 3, i) + data[i * 1186:(i + 1) * 1186]) for i in range(3)]
    return [
        b"".join(p2p_record(0, d) for d in [frags[2], frags[0], frags[0], frags[1]]),
        b"".join(p2p_record(s, d) for s, d in [(0, frags[0]), (250, frags[1]), (60, frags[2])]),
        p2p_record(0, p2p_packet(1, 1, b"\x02\x90abc")) + p2p_record(0, p2p_packet(0, 2, b"")),
        p2p_record(0, p2p_packet(3, 3, bytes(8))) + p2p_record(1, p2p_packet(0, 8, b"")),
        p2p_record(0, p2p_packet(4, 5, bytes(8), 0xFFFF)) + p2p_record(0, p2p_packet(0, 6, bytes(8))),
        p2p_record(0, p2p_packet(0, 9, struct.pack(">IBB", 2, 1, 0) + p2p_packet(9, 9, struct.pack(">IBB", 3, 1, 0)
                                                                      + p2p_packet(5, 1, b"\x02\x82")))),
        p2p_record(0, bytes([2, 0, 0, 0, 1, 1, 0, 9, 1])) + p2p_record(0, bytes([1] * 8)),
    ]


def main():
    out = pathlib.Path(sys.argv[1])
    seeds = {
        "client_message_fuzz": list(client_seeds()),
        "frame_fuzz": [frame(0x02, b""), frame(0x10, pack({"InputTap": [1, 0.5, 0.5]})),
                       frame(0x90, pack({"FrameFull": [1, bytes(300), 640, 480, 1]}))],
        "frame_v2_fuzz": [frame_v2(0x10, 0, bytes(16)), frame_v2(0x90, 7, bytes(range(40))),
                          frame_v2(0x21, 2**40, bytes(32), dedup=77)],
        "envelope_fuzz": [envelope(1, bytes(32)), envelope(2, bytes(range(80))), envelope(3, bytes(48)),
                          envelope(1, b"")],
    }
    # Mode byte (see inbound_decoder_fuzz.cpp), then a raw unit or a type byte and payload to seal.
    seeds["inbound_decoder_fuzz"] = [
        bytes([0]) + frame_v2(0x10, 0, bytes(16)),
        bytes([1]) + frame(0x02, b""),
        bytes([2, 0x37]) + pack({"LatencyPing": [5]}),
        bytes([2 | 4 | 1, 0x10]) + pack({"InputTap": [1, 0.5, 0.5]}),
        bytes([2 | 8 | 16, 0x02]) + pack("ListWindows"),
        bytes([2 | 4 | 16, 0x20]) + pack({"ClipboardCopy": [3]}),
    ]
    seeds["program_output_fuzz"] = [
        b"    1     0 ??       /sbin/launchd\n  510     1 ??       /Applications/iTerm.app/Contents/MacOS/iTerm2\n"
        b"  611   510 ttys001  -zsh\n  612   611 ttys001  node /usr/local/bin/claude --resume\n",
        b"3005\t510\tiTerm2\tcom.googlecode.iterm2\tzsh\t960\t600\t0\n"
        b"3006\t540\tAlacritty\tio.alacritty\t\t760\t480\t0\n",
        b"zsh (node)\t/dev/ttys001\nbuild\t/dev/ttys002\n\n",
        "\u2733 Refactor the parser\n[1] claude\n\u280b grok build\nuser@host:~/agy\n".encode(),
    ]
    seeds["input_output_fuzz"] = [
        b"1\tzsh (node)\ttrue\n2\tbuild\tfalse\n",
        b"+4\ta\tb\ttrue\r\nx\tbad\ttrue\n",
        b"100,-25,960,600\n",
        b'"CFBundleIdentifier"="com.googlecode.iterm2"\n',
        b'    {\n      "AppleClamshellState" = Yes\n    }\n',
        b"Ghostty\tcom.mitchellh.ghostty\nTerminal.app Helper\t\nHyper\t\n",
        b'a\\b \\"c\\" \\n',
    ]
    seeds["sim_scene_fuzz"] = [
        b'{"applications": [{"name": "kitty", "bundle_id": "net.kovidgoyal.kitty", "pid": 5}],'
        b' "processes": [{"pid": 6, "ppid": 5, "tty": "ttys001", "command": "-zsh"}],'
        b' "windows": [{"id": 9, "owner": "kitty", "title": "zsh", "bounds": [0, 0, 200, 100],'
        b' "tabs": [{"title": "zsh", "tty": "ttys001", "lines": ["$ ls"]}]}],'
        b' "faults": {"programs": [{"program": "ps", "mode": "exit", "times": 1}],'
        b' "images": [{"window": 9, "mode": "empty"}]}}',
        b'{"display": {"width": 1440, "height": 900}, "permissions": {"automation": false}, "locked": true}',
    ]
    seeds["settings_fuzz"] = [
        b'port = 9876\ntoken = "0123456789abcdef0123456789abcdef"\ncapture_fps = 10\njpeg_quality = 55\n'
        b'use_tls = false\nrelay_urls = []\nenable_official_nat = false\n',
        b'port = 1\r\ntoken = "t"\r\nrelay_url = "wss://r"\r\nrelay_urls = [\r\n  "a",\r\n  "b",\r\n]\r\n'
        b'preferred_terminal = "iTerm2"\r\n[extra]\nx = 1\n',
        b'port = 2\ntoken = "tab\\t \\u0001 \\"q\\""\npreferred_terminal = \'literal\'\n',
    ]
    seeds["relay_url_fuzz"] = [
        b"wss://tarvonat2.tarvo.app",
        b"wss://Relay.Example:8443/tunnel?id=1\nws://[2001:db8::1]:80\nhttps://user@host:99999/x",
        b"wss://[::1]:+443\nwss://host:44x/\nwss://:443\nhttp://h:",
    ]
    seeds["fleet_answer_fuzz"] = [
        b'{"revision":"r1","official_relays":["wss://tarvonat2.tarvo.app","wss://tarvonat3.tarvo-relay.net:443"]}',
        b'{"official_relays":["wss://tarvonat2.tarvo.app",7,"wss://evil.example"],"latest_agent_version":"0.0.187"}',
        b'{"cloud_revision":null,"official_relays":["wss://tarvonat1.tarvo.app"],"saved_at_unix":1765000000}',
    ]
    seeds["relay_map_fuzz"] = [
        b'{"relays":[{"url":"wss://tarvonat2.tarvo.app","healthy":true,"load":{"state":"busy","pct":71}}]}',
        b'{"relays":[{"url":"wss://a","healthy":false},{"url":"wss://a","load":{"state":"full"}},{"url":"wss://b"}]}',
        b'{"relays":[{"url":"wss://a"},{"healthy":"yes","load":[]}],"generated_at":1765000000}',
    ]
    seeds["relay_text_fuzz"] = [
        b'{"type":"error","reason":"rate limited"}',
        b'{"type":"matched","peer":"app"}\r\n\x1b[31mred',
        b'agent_gone',
        '\u00fcber-relay \u2014 \u5df2\u65ad\u5f00'.encode(),
        b'\xff\xfe not utf-8 \xc3',
    ]
    seeds.update(video_seeds())
    seeds.update(file_channel_seeds())
    seeds.update(thumbnail_seeds())
    seeds.update(video_signal_seeds())
    seeds.update(viewer_seeds())
    seeds["p2p_packet_fuzz"] = p2p_seeds()
    seeds["p2p_signal_fuzz"] = signal_seeds()
    seeds["stun_response_fuzz"] = stun_seeds()
    for target, items in seeds.items():
        folder = out / target
        folder.mkdir(parents=True, exist_ok=True)
        for i, item in enumerate(items):
            (folder / f"seed-{i:03d}").write_bytes(item)


if __name__ == "__main__":
    main()
