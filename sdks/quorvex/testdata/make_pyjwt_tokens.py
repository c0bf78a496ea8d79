#!/usr/bin/python3
# Makes pyjwt_tokens.json: tokens signed by PyJWT (Debian's python3-jwt) for fixed times, which
# the library's own signer must reproduce byte for byte.
import json

import jwt

cases = []
for secret, user, iat in [("s3cr3t", "", 1797000000), ("s3cr3t", "u1", 1797000000),
                          ("sécret ✓ key", "user-42@example.com", 1800000123)]:
    claims = {"exp": iat + 3600, "iat": iat}
    if user:
        claims["user_id"] = user
    else:
        claims["server"] = True
    token = jwt.encode(dict(sorted(claims.items())), secret, algorithm="HS256", headers={"typ": "JWT"})
    cases.append({"secret": secret, "user_id": user, "iat": iat, "token": token})
with open("pyjwt_tokens.json", "w") as f:
    json.dump({"made_with": "PyJWT " + jwt.__version__ + " (python3-jwt): jwt.encode(sorted claims, secret, algorithm=HS256)",
               "tokens": cases}, f, indent=2, ensure_ascii=False)
