#!/usr/bin/env python3
"""Writes the seeds of the TLS handshake fuzzer into fuzz/seeds/: what a real server sends in answer
to a client hello (TLS 1.2 with an ECDSA and an RSA certificate, TLS 1.3) and a bare alert. The
server certificates are self-signed and made on the spot with the openssl command; the TLS 1.2
flights carry them in the clear, so a mutated seed reaches the client's certificate checks.

    libs/net/fuzz/make_tls_handshake_seeds.py
"""
import pathlib
import ssl
import subprocess
import tempfile

SEEDS = pathlib.Path(__file__).resolve().parent / "seeds"


def certificate(folder, name, key_options):
    key, pem = folder / f"{name}.key", folder / f"{name}.pem"
    subprocess.run(["openssl", "req", "-x509", "-nodes", "-days", "3650", "-subj", "/CN=relay.example",
                    "-addext", "subjectAltName=DNS:relay.example", "-keyout", str(key), "-out", str(pem),
                    *key_options], check=True, capture_output=True)
    return pem, key


def server_flight(pem, key, version):
    server = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.load_cert_chain(pem, key)
    server.maximum_version = version
    client = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    client.check_hostname = False
    client.verify_mode = ssl.CERT_NONE
    client_in, client_out, server_in, server_out = (ssl.MemoryBIO() for _ in range(4))
    client_side = client.wrap_bio(client_in, client_out, server_hostname="relay.example")
    server_side = server.wrap_bio(server_in, server_out, server_side=True)
    try:
        client_side.do_handshake()
    except ssl.SSLWantReadError:
        pass
    server_in.write(client_out.read())
    try:
        server_side.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return server_out.read()


def main():
    SEEDS.mkdir(exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        folder = pathlib.Path(work)
        ecdsa = certificate(folder, "ecdsa", ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"])
        rsa = certificate(folder, "rsa", ["-newkey", "rsa:2048"])
        (SEEDS / "tls12-ecdsa-server-flight").write_bytes(server_flight(*ecdsa, ssl.TLSVersion.TLSv1_2))
        (SEEDS / "tls12-rsa-server-flight").write_bytes(server_flight(*rsa, ssl.TLSVersion.TLSv1_2))
        (SEEDS / "tls13-ecdsa-server-flight").write_bytes(server_flight(*ecdsa, ssl.TLSVersion.TLSv1_3))
    # A fatal handshake_failure alert in a TLS 1.2 record.
    (SEEDS / "tls-alert-handshake-failure").write_bytes(bytes([0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28]))


if __name__ == "__main__":
    main()
