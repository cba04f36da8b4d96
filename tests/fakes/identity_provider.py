"""A fake of the identity provider's key set: GET /.well-known/jwks.json
answers one RSA key, made from the test key beside this file (or the PEM
file given as the first argument), with the key ID "test-key". Tests sign
their bearer tokens with that key. See http_fake.py for recording and
overrides."""
import base64
import os
import sys

from cryptography.hazmat.primitives import serialization

from http_fake import FakeHttpServer, run

KEY_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "identity_provider_key.pem")


def b64url_uint(n):
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def key_set(pem_path=KEY_FILE):
    with open(pem_path, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    numbers = key.public_key().public_numbers()
    return {"keys": [{"kty": "RSA", "kid": "test-key", "alg": "RS256", "use": "sig",
                      "n": b64url_uint(numbers.n), "e": b64url_uint(numbers.e)}]}


if __name__ == "__main__":
    pem = sys.argv[1] if len(sys.argv) > 1 and not sys.argv[1].startswith("--") else KEY_FILE
    run(FakeHttpServer([("GET", "/.well-known/jwks.json", (200, key_set(pem)))]).start())
