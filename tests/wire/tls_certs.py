#!/usr/bin/python3
"""Makes the certificates and keys the TLS tests need, fresh on every run, into the directory
given as the only argument. Nothing here is ever committed.

  ca.pem                 a test CA
  leaf.pem/.key          the CA's leaf for test.zq.example and 127.0.0.1
  expired.pem/.key       the CA's leaf for test.zq.example, expired
  other_leaf.pem/.key    a leaf for test.zq.example from another CA
  selfsigned_expired.pem/.key   self-signed, expired, for another.example
  public.pem/.key        the CA's leaf for public.zq.example (an ECH public name)
  ech_server.pem/.key    the CA's leaf for test.zq.example and public.zq.example
  *.der                  the DER form of each certificate
  *.spki                 its SubjectPublicKeyInfo in DER
"""
import datetime
import ipaddress
import pathlib
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

out = pathlib.Path(sys.argv[1])
out.mkdir(parents=True, exist_ok=True)
now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
DAY = datetime.timedelta(days=1)


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def save(stem, cert, key):
    (out / f"{stem}.pem").write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    (out / f"{stem}.der").write_bytes(cert.public_bytes(serialization.Encoding.DER))
    (out / f"{stem}.spki").write_bytes(cert.public_key().public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo))
    if key is not None:
        (out / f"{stem}.key").write_bytes(key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption()))


def ca(cn):
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder().subject_name(name(cn)).issuer_name(name(cn))
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - DAY).not_valid_after(now + 30 * DAY)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False,
                                         False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                           critical=False)
            .sign(key, hashes.SHA256()))
    return cert, key


def leaf(issuer, issuer_key, dns, ips=(), before=None, after=None, self_signed=False):
    key = ec.generate_private_key(ec.SECP256R1())
    sans = [x509.DNSName(d) for d in dns] + [x509.IPAddress(ipaddress.ip_address(i)) for i in ips]
    subject = name(dns[0])
    b = (x509.CertificateBuilder().subject_name(subject)
         .issuer_name(subject if self_signed else issuer.subject)
         .public_key(key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(before or now - DAY).not_valid_after(after or now + 10 * DAY)
         .add_extension(x509.SubjectAlternativeName(sans), critical=False)
         .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False))
    if not self_signed:
        b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(
            issuer_key.public_key()), critical=False)
    return b.sign(key if self_signed else issuer_key, hashes.SHA256()), key


ca_cert, ca_key = ca("zq test CA")
save("ca", ca_cert, ca_key)
other_ca, other_key = ca("zq other CA")
save("other_ca", other_ca, None)
save("leaf", *leaf(ca_cert, ca_key, ["test.zq.example"], ["127.0.0.1"]))
save("expired", *leaf(ca_cert, ca_key, ["test.zq.example"], ["127.0.0.1"],
                      before=now - 20 * DAY, after=now - 10 * DAY))
save("other_leaf", *leaf(other_ca, other_key, ["test.zq.example"], ["127.0.0.1"]))
save("selfsigned_expired", *leaf(None, None, ["another.example"], before=now - 20 * DAY,
                                 after=now - 10 * DAY, self_signed=True))
save("public", *leaf(ca_cert, ca_key, ["public.zq.example"]))
# Its own subject: NSS gives certificates of one subject one nickname.
save("ech_server", *leaf(ca_cert, ca_key, ["public.zq.example", "test.zq.example"]))
