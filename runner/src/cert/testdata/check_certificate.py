"""Reads a generated element link certificate with python3-cryptography's
strict DER parser and checks what peers rely on.

Usage: check_certificate.py CERT.der PUBLIC_KEY_HEX NAME
Exits 1 with the first problem on standard error.
"""

import datetime
import ipaddress
import sys

from cryptography import x509
from cryptography.hazmat.primitives.asymmetric import ed25519
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


def main() -> int:
    der = open(sys.argv[1], "rb").read()
    want_key, name = bytes.fromhex(sys.argv[2]), sys.argv[3]
    cert = x509.load_der_x509_certificate(der)
    problems = []
    if cert.version != x509.Version.v3:
        problems.append(f"version {cert.version}")
    key = cert.public_key()
    if not isinstance(key, ed25519.Ed25519PublicKey):
        problems.append(f"key type {type(key).__name__}")
    elif key.public_bytes(Encoding.Raw, PublicFormat.Raw) != want_key:
        problems.append("public key differs")
    else:
        key.verify(cert.signature, cert.tbs_certificate_bytes)  # raises when not self-signed
    if cert.signature_algorithm_oid.dotted_string != "1.3.101.112":
        problems.append(f"signature algorithm {cert.signature_algorithm_oid.dotted_string}")
    if cert.issuer != cert.subject:
        problems.append("issuer differs from subject")
    if cert.not_valid_before != datetime.datetime(1975, 1, 1):
        problems.append(f"not before {cert.not_valid_before}")
    if cert.not_valid_after != datetime.datetime(4096, 1, 1):
        problems.append(f"not after {cert.not_valid_after}")
    if cert.serial_number <= 0:
        problems.append("serial number not positive")
    oids = [ext.oid for ext in cert.extensions]
    if oids != [x509.ExtensionOID.SUBJECT_ALTERNATIVE_NAME]:
        problems.append(f"extensions {oids}")
    else:
        san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
        try:
            want = [x509.IPAddress(ipaddress.ip_address(name))]
        except ValueError:
            want = [x509.DNSName(name)]
        if list(san) != want:
            problems.append(f"subject alternative names {list(san)}")
    if problems:
        print("; ".join(problems), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
