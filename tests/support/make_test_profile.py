#!/usr/bin/python3
"""Makes the test profile of a build: the keys the fake control plane holds and the public
values that zq-testsvc is built with. Run by CMake when tests are built and the build folder has
no testsvc/ yet:

    /usr/bin/python3 tests/support/make_test_profile.py <build>/testsvc

It writes into that folder:
  ca.pem, ca.key                  the test CA (ECDSA P-256); the key with mode 0600
  catalog_1.pem, catalog_2.pem    the catalog keys (Ed25519), private halves, mode 0600
  release.pem                     the router-release key (Ed25519), mode 0600
  rsa_<name>.pem                  RSA-2048 keys for the token epochs and the report and
                                  observation issuers, mode 0600, so the fake need not make them
  profile.json                    the public values only, read by CMake (which writes
                                  profile_test.cpp from them) and by the Python side

Nothing here is committed, and no private key goes into any program.
"""
import base64
import datetime
import json
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
from cryptography.x509.oid import NameOID

ROLES = ["api", "sess", "catalog", "report", "sync", "route", "storage"]
DOMAIN = "zq.test"
RSA_NAMES = ["epoch_free", "epoch_pro", "report", "obs"]


def write_private(path, key):
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption())
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(pem)


def spki_b64(public_key):
    return base64.b64encode(public_key.public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)).decode()


def make_ca():
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "zq test CA")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder()
            .subject_name(name).issuer_name(name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=3650))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False,
                                         key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, key_cert_sign=True, crl_sign=True,
                                         encipher_only=False, decipher_only=False),
                           critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                           critical=False)
            .sign(key, hashes.SHA256()))
    return key, cert


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_test_profile.py <dir>")
    out = sys.argv[1]
    os.makedirs(out, mode=0o700, exist_ok=True)
    ca_key, ca_cert = make_ca()
    write_private(os.path.join(out, "ca.key"), ca_key)
    with open(os.path.join(out, "ca.pem"), "wb") as f:
        f.write(ca_cert.public_bytes(serialization.Encoding.PEM))
    public = {}
    for name in ("catalog_1", "catalog_2", "release"):
        key = ed25519.Ed25519PrivateKey.generate()
        write_private(os.path.join(out, name + ".pem"), key)
        public[name] = spki_b64(key.public_key())
    for name in RSA_NAMES:
        write_private(os.path.join(out, "rsa_" + name + ".pem"),
                      rsa.generate_private_key(public_exponent=65537, key_size=2048))
    hosts = [role + "." + DOMAIN for role in ROLES]
    profile = {
        "hosts": dict(zip(ROLES, hosts)),
        "service_hosts": hosts,
        "catalog_keys": [public["catalog_1"], public["catalog_2"]],
        "fronting_domains": [".workers." + DOMAIN, "cdn-a." + DOMAIN, "cdn-b." + DOMAIN,
                             "cdn-c." + DOMAIN],
        "release_key": public["release"],
        "help_site": "https://help." + DOMAIN,
        "support_address": "support@" + DOMAIN,
        "console_host": "console." + DOMAIN,
        "service_domain": DOMAIN,
        "resolver_names": ["doh-1." + DOMAIN, "doh-2." + DOMAIN, "doh-3." + DOMAIN],
        # Documentation blocks (RFC 5737, RFC 3849): nothing in a test bed lies there, so the
        # bed's own addresses are judged by the other rules.
        "cdn_ranges": ["192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24", "2001:db8::/32"],
        "web_anchors": [base64.b64encode(
            ca_cert.public_bytes(serialization.Encoding.DER)).decode()],
    }
    tmp = os.path.join(out, "profile.json.tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(profile, f, indent=1)
    os.rename(tmp, os.path.join(out, "profile.json"))


if __name__ == "__main__":
    main()
