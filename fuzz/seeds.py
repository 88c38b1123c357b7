#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/<target>/: small inputs made from the documented examples.

Run it after changing a seed; the files it writes (seed-NN) are committed. Inputs a fuzzer found that broke
a property are kept beside them under names of their own, and this script leaves them be. libFuzzer only
reads these folders (its new finds go to a separate working folder), so the seeds stay as written.
"""
import json
import os
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
STX, ETX, FS, GS = b"\x02", b"\x03", b"\x1c", b"\x1d"


def crc_arc(data: bytes) -> bytes:
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return b"%04X" % crc


def crc_xmodem(data: bytes) -> bytes:
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return b"%04X" % crc


def reply(cid: bytes, status: bytes = b"", data: bytes = b"") -> bytes:
    body = cid + (GS + status if status else b"") + FS + data
    return STX + body + crc_arc(body) + ETX


ORDER = {
    "id": 17,
    "total_to_pay": "51.98",
    "products": [{"name": "Kubek ceramiczny 0,33 l", "quantity": 2, "price": "19.99", "tax_rate": "23.00"}],
    "delivery": {"cost": "12.00"},
}
TASK = {"v": 1, "kind": "fiscal_receipt", "order": ORDER}


def seeds():
    t = {}
    t["ezlab_frame"] = [
        reply(b"1", b"SA"),
        reply(b"2"),
        reply(b"3", b"E1", b"paper"),
        b"noise" + reply(b"1") + reply(b"2", b"SA", b"st"),
        STX + b"1" + FS,  # unfinished
        reply(b"4").replace(crc_arc(b"4" + FS), crc_arc(b"4" + FS).lower()),
        STX + b"12" + ETX,
    ]
    ok = [reply(b"%d" % i, b"SA") for i in range(1, 8)]
    t["ezlab_link"] = [
        b"\x00" + b"\x00\x00".join(ok),
        b"\x01" + b"\x00\x00".join(ok),
        b"\x00" + b"\x00\x00".join([reply(b"1", b"E9")] + ok[1:]),
        b"\x00" + b"\x00\x00".join(ok[:2] + [reply(b"3", b"E2")]),
        b"\x02" + reply(b"1", b"SA", b"\x00" * 0 + b"01000"),
        b"\x00" + b"\x00\x00".join([ok[0][:3], ok[0][3:]] + ok[1:]),
    ]
    err = STX + b"ERR\t?e1\t" + b"#" + crc_xmodem(b"ERR\t?e1\t") + ETX
    t["posnet_reply"] = [b"\x00\x00".join([b""] * 5), b"\x00\x00".join([err] * 5), err + b"\x00\x00" * 2, b"\xff\x80ok"]
    t["task_json"] = [
        json.dumps(TASK).encode(),
        json.dumps({"v": 1, "kind": "open_drawer"}).encode(),
        json.dumps({"v": 1, "kind": "cancel_receipt", "order": None}).encode(),
        json.dumps({"kind": "fiscal_receipt", "order": {"products": [{"name": "Łódź ą", "quantity": 0.5, "price": "0.005", "tax_rate": "8.00"}], "delivery": None, "total_to_pay": "-0.005"}}, ensure_ascii=False).encode(),
        b'{"kind":"fiscal_receipt","order":{"products":[null]}}',
        b'{"KIND":"fiscal_receipt","Order":{"ID":"7"}}',
    ]
    t["cash_frame"] = [
        json.dumps({"uuid": "3f2b-1", "task": json.dumps(TASK)}).encode(),
        json.dumps({"uuid": "3f2b-2", "task": json.dumps({"v": 1, "kind": "open_drawer"})}).encode(),
        json.dumps({"uuid": "3f2b-3", "task": "{}"}).encode(),
        json.dumps({"uuid": "3f2b-4", "task": TASK}).encode(),
        json.dumps({"type": "ping", "data": {"timestamp": 1}}).encode(),
        b"Invalid printer token",
    ]
    t["print_message"] = [
        json.dumps({"type": "print_label", "data": {"pdf_url": "http://127.0.0.1:8025/invoices/1.pdf", "printer_label": "Factura Printer"}}).encode(),
        json.dumps({"type": "print_label", "data": {"pdf_url": "http://127.0.0.1:8025/labels/fail.pdf"}}).encode(),
        json.dumps({"type": "print_label", "data": "x"}).encode(),
        b"http://127.0.0.1:8025/invoices/7.pdf",
        b"https://127.0.0.1/labels/2.pdf",
        b"HTTP://127.0.0.1/x.pdf",
    ]
    t["dotenv"] = [
        b"PRINT_WS_URL=ws://127.0.0.1:8765\nCASH_WS_URL=ws://127.0.0.1:4242\n",
        b"# comment\n  API_BASE_URL = \"http://127.0.0.1:8025/\"  \r\nUPDATE_REPO='a/b\"\n=novalue\nNOEQ\nK=a=b\n",
        b"K=1\nK=2",
    ]
    cfg = {
        "token": "tok<&>",
        "cash_register": {"type": "tcp", "protocol": "elzab", "tcp": {"host": "127.0.0.1", "port": 6666},
                          "com": {"port": "COM1", "baudRate": 9600, "dataBits": 8, "parity": "none", "stopBits": 1}},
        "printers": [{"label": "Factura Printer", "default": ""}, {"label": "Label Printer", "default": "PDF"}],
        "language": "uk",
    }
    t["settings_file"] = [
        json.dumps(cfg, indent=2).encode(),
        json.dumps({"token": "t", "cash_register": {"host": "10.0.0.5", "port": 6666}}).encode(),
        json.dumps({"cash_register": {"host": "10.0.0.5"}}).encode(),
        json.dumps({"printers": [], "language": ""}).encode(),
        json.dumps({"printers": None, "LANGUAGE": "ru", "Cash_Register": {"TCP": {"Port": 65535}}}).encode(),
        b"",
        b'{"token": "\\ud83d"}',
    ]
    t["settings_roundtrip"] = [b"tok\x00tcp\x00elzab\x00127.0.0.1\x00" + bytes(range(40)), b"\xff" * 64, bytes(range(256))]
    t["amounts_names"] = [
        b"51.98\x0012.00\x00\x01Kubek ceramiczny 0,33 l\x0019.99\x00\x00\x00\x00\x00\x00\x00\x40",
        "Zażółć gęślą jaźń 1,5e3 -0.005".encode(),
        bytes(range(128)),
    ]
    t["log_rotate"] = [
        b"app-2024-05-01T08-30-00.125.log/app-2024-05-02T08-30-00.125.log/app-2024-05-03T08-30-00.125.log/notes.txt",
        b"app-2024-13-40T99-99-99.999.log/app-x.log/app-2024-05-01T08-30-00.125.txt/other-2024-05-01T08-30-00.125.log",
    ]
    t["bridge_request"] = [
        json.dumps({"id": 7, "op": "TestPrint", "args": ["Label Printer"]}).encode(),
        json.dumps({"id": "a1", "op": "GetConfig"}).encode(),
        json.dumps({"id": 8, "op": "SaveConfig", "args": [cfg]}).encode(),
        json.dumps({"id": 9, "OP": "SetAutostart", "args": [True]}).encode(),
        json.dumps({"id": 1.5, "op": "GetFeed"}).encode(),
        json.dumps({"id": 2, "op": 3}).encode(),
        b"[1,2]",
    ]
    def record(at, state, uuid):
        body = json.dumps({"at": at, "state": state, "uuid": uuid}, separators=(",", ":")).encode()
        return b"%08x " % (zlib.crc32(body) & 0xFFFFFFFF) + body + b"\n"
    good = record(1765800000000, "started", "3f2b-1") + record(1765800000500, "done", "3f2b-1")
    # The uuid a run records, up to the "\\;" that ends it, then the file's bytes.
    t["fiscal_journal"] = [
        b"3f2b-9\\;" + good,
        b"x\\;" + good + record(1765800001000, "started", "3f2b-2")[:20],  # torn tail
        b"y\\;" + good.replace(b"done", b"dona"),  # damaged record
        b"\\;" + record(1, "done", "\u00e9") + b"garbage\n\n",
    ]
    return t


def main():
    root = os.path.join(HERE, "corpus")
    for target, inputs in seeds().items():
        d = os.path.join(root, target)
        os.makedirs(d, exist_ok=True)
        # Inputs the fuzzer found (named otherwise) stay: they are regression seeds.
        for name in os.listdir(d):
            if name.startswith("seed-"):
                os.remove(os.path.join(d, name))
        for i, data in enumerate(inputs):
            with open(os.path.join(d, "seed-%02d" % i), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
