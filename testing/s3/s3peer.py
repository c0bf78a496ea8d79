#!/usr/bin/python3
"""S3 peer for the installer's integration tests.

Runs s3rver (testing/s3/node_modules) on a loopback port and, in front of
it, an HTTP server that checks every request's AWS Signature Version 4 the
way S3 does before passing it on. s3rver itself does not check V4
signatures and only knows its own key pair, so the front is what makes a
wrong secret, an unknown key or a stale session token fail here as they
would against S3.

Prints "listening http://127.0.0.1:PORT" once both are ready; PORT is the
front's. Stops on SIGTERM or SIGINT.

Routes of the front besides S3's own (no signature needed):
  GET  /_peer/requests           JSON list of the S3 requests seen so far
  POST /_peer/reset              forget them (GET works too)
  PUT  /_peer/put/BUCKET/KEY...  store the body as that object, unsigned
"""

import argparse
import ctypes
import datetime
import hashlib
import hmac
import http.client
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import urllib.parse
import uuid
from xml.sax.saxutils import escape

try:
    from botocore.auth import S3SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.compat import HTTPHeaders
    from botocore.credentials import Credentials
except ImportError:
    # Debian's python3-botocore belongs to /usr/bin/python3; another python3
    # found first on PATH may not see it.
    if os.path.realpath(sys.executable) != os.path.realpath('/usr/bin/python3') \
            and os.access('/usr/bin/python3', os.X_OK):
        os.execv('/usr/bin/python3', ['/usr/bin/python3', *sys.argv])
    raise

HERE = os.path.dirname(os.path.abspath(__file__))
S3RVER = os.path.join(HERE, 'node_modules', 's3rver', 'bin', 's3rver.js')

CHUNK = 256 * 1024
MAX_SKEW = datetime.timedelta(minutes=15)

# Not passed on in either direction: they describe one hop, not the message.
HOP_BY_HOP = {
    'connection', 'keep-alive', 'proxy-connection', 'te', 'trailer',
    'transfer-encoding', 'upgrade', 'expect', 'host',
}

AUTH_RE = re.compile(
    r'^AWS4-HMAC-SHA256\s+'
    r'Credential=(?P<cred>[^,\s]+)\s*,\s*'
    r'SignedHeaders=(?P<signed>[^,\s]+)\s*,\s*'
    r'Signature=(?P<sig>[0-9a-fA-F]+)\s*$')


class Rejection(Exception):
    def __init__(self, status, code, message, **extra):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message
        self.extra = extra


def error_body(code, message, resource, extra):
    parts = [f'<Code>{escape(code)}</Code>', f'<Message>{escape(message)}</Message>']
    for name, value in extra.items():
        parts.append(f'<{name}>{escape(str(value))}</{name}>')
    parts.append(f'<Resource>{escape(resource)}</Resource>')
    parts.append(f'<RequestId>{uuid.uuid4().hex[:16].upper()}</RequestId>')
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<Error>'
            + ''.join(parts) + '</Error>').encode()


def canonical_path(raw):
    # S3 signs the key encoded once: each segment as RFC 3986 would spell it,
    # '/' kept. A client that encodes with upper-case hex signs exactly what
    # it sends; anything spelled differently is respelled here, as S3 does,
    # rather than trusted.
    return '/'.join(urllib.parse.quote(urllib.parse.unquote(seg), safe='~')
                    for seg in raw.split('/'))


def canonical_query(raw):
    pairs = []
    if raw:
        for item in raw.split('&'):
            name, _, value = item.partition('=')
            pairs.append((urllib.parse.quote(urllib.parse.unquote(name), safe='-_.~'),
                          urllib.parse.quote(urllib.parse.unquote(value), safe='-_.~')))
    return '&'.join(f'{k}={v}' for k, v in sorted(pairs))


class _Signer(S3SigV4Auth):
    """botocore's S3 signer told which headers the client signed.

    botocore would otherwise pick the headers itself, and recanonicalise the
    query from the URL as it stands; here both come from the request as
    received.
    """

    def __init__(self, credentials, region, signed, query):
        super().__init__(credentials, 's3', region)
        self._signed = signed
        self._query = query

    def headers_to_sign(self, request):
        chosen = HTTPHeaders()
        for name in self._signed:
            for value in request.headers.get_all(name) or []:
                chosen[name] = value
        return chosen

    def canonical_query_string(self, request):
        return self._query


class Peer:
    def __init__(self, keys, upstream_port, verbose):
        self.keys = keys                      # access key -> (secret, token or None)
        self.upstream_port = upstream_port
        self.verbose = verbose
        self.lock = threading.Lock()
        self.seen = []

    # An entry is listed as soon as its request is read and its outcome
    # filled in before the answer goes out, so a client that has its answer
    # always finds it here.
    def record(self, entry):
        with self.lock:
            self.seen.append(entry)

    def settle(self, entry, status, code):
        with self.lock:
            entry['status'], entry['code'] = status, code

    def snapshot(self):
        with self.lock:
            return [dict(e) for e in self.seen]

    def reset(self):
        with self.lock:
            self.seen.clear()

    def verify(self, method, raw_path, headers):
        """Checks a request's signature; returns its x-amz-content-sha256 as sent."""
        auth = headers.get('Authorization')
        if auth is None:
            raise Rejection(403, 'AccessDenied', 'Access Denied')
        m = AUTH_RE.match(auth.strip())
        if not m:
            raise Rejection(400, 'AuthorizationHeaderMalformed',
                            'The authorization header is malformed; the authorization header '
                            'requires three components: Credential, SignedHeaders, and Signature.')
        cred = m.group('cred').split('/')
        if len(cred) != 5:
            raise Rejection(400, 'AuthorizationHeaderMalformed',
                            'The authorization header is malformed; the Credential is mal-formed; '
                            'expecting "<YOUR-AKID>/YYYYMMDD/REGION/SERVICE/aws4_request".')
        access, day, region, service, terminal = cred
        payload = headers.get('x-amz-content-sha256')
        if payload is None:
            raise Rejection(400, 'InvalidRequest',
                            'Missing required header for this request: x-amz-content-sha256')
        if payload.startswith('STREAMING-'):
            raise Rejection(501, 'NotImplemented',
                            'A header you provided implies functionality that is not implemented',
                            Header='x-amz-content-sha256')
        if payload != 'UNSIGNED-PAYLOAD' and not re.fullmatch(r'[0-9a-fA-F]{64}', payload):
            raise Rejection(400, 'InvalidArgument',
                            'x-amz-content-sha256 must be UNSIGNED-PAYLOAD, '
                            'STREAMING-AWS4-HMAC-SHA256-PAYLOAD, or a valid sha256 value.',
                            ArgumentName='x-amz-content-sha256', ArgumentValue=payload)
        if access not in self.keys:
            raise Rejection(403, 'InvalidAccessKeyId',
                            'The AWS Access Key Id you provided does not exist in our records.',
                            AWSAccessKeyId=access)
        stamp = headers.get('x-amz-date', '')
        try:
            when = datetime.datetime.strptime(stamp, '%Y%m%dT%H%M%SZ').replace(
                tzinfo=datetime.timezone.utc)
        except ValueError:
            raise Rejection(403, 'AccessDenied',
                            'AWS authentication requires a valid Date or x-amz-date header')
        if day != stamp[:8]:
            raise Rejection(400, 'AuthorizationHeaderMalformed',
                            f"The authorization header is malformed; Invalid credential date "
                            f"\"{day}\". This date is not the same as X-Amz-Date: \"{stamp[:8]}\".")
        if service != 's3' or terminal != 'aws4_request':
            raise Rejection(400, 'AuthorizationHeaderMalformed',
                            f"The authorization header is malformed; incorrect service \"{service}\". "
                            f"This endpoint belongs to \"s3\".")
        now = datetime.datetime.now(datetime.timezone.utc)
        if abs(now - when) > MAX_SKEW:
            raise Rejection(403, 'RequestTimeTooSkewed',
                            'The difference between the request time and the current time is too large.',
                            RequestTime=stamp, ServerTime=now.strftime('%Y-%m-%dT%H:%M:%SZ'),
                            MaxAllowedSkewMilliseconds=900000)
        secret, token = self.keys[access]
        sent_token = headers.get('x-amz-security-token')
        if sent_token != token:
            if sent_token is None:
                raise Rejection(403, 'AccessDenied', 'Access Denied')
            raise Rejection(400, 'InvalidToken', 'The provided token is malformed or otherwise invalid.')

        signed = m.group('signed').lower().split(';')
        if 'host' not in signed:
            raise Rejection(400, 'AuthorizationHeaderMalformed',
                            "The authorization header is malformed; 'Host' must be a signed header.")
        path, _, query = raw_path.partition('?')
        request = AWSRequest(method=method, url='http://signed' + canonical_path(path))
        for name, value in headers.items():
            if name.lower() in signed:
                request.headers.add_header(name.lower(), value)
        # As sent: S3 hashes whatever the client put here into the canonical
        # request, UNSIGNED-PAYLOAD included.
        del request.headers['x-amz-content-sha256']
        request.headers['x-amz-content-sha256'] = payload
        request.context['timestamp'] = stamp
        signer = _Signer(Credentials(access, secret, token), region, signed, canonical_query(query))
        canonical = signer.canonical_request(request)
        to_sign = signer.string_to_sign(request, canonical)
        expected = signer.signature(to_sign, request)
        given = m.group('sig').lower()
        if not hmac.compare_digest(expected.encode(), given.encode()):
            raise Rejection(403, 'SignatureDoesNotMatch',
                            'The request signature we calculated does not match the signature you '
                            'provided. Check your key and signing method.',
                            AWSAccessKeyId=access, StringToSign=to_sign, SignatureProvided=given,
                            CanonicalRequest=canonical)
        return payload


class Front(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    server_version = 'AmazonS3'
    peer: Peer = None

    def version_string(self):
        return self.server_version

    def log_message(self, fmt, *args):
        if self.peer.verbose:
            super().log_message(fmt, *args)

    def parse_request(self):
        self._expect_continue = False
        self._body_taken = False
        self._entry = None
        self._answered = False
        return super().parse_request()

    # Expect: 100-continue is answered only once the signature is known good,
    # so a refused upload is refused before its body is sent.
    def handle_expect_100(self):
        self._expect_continue = True
        return True

    def _continue(self):
        if self._expect_continue:
            self._expect_continue = False
            self.wfile.write(b'HTTP/1.1 100 Continue\r\n\r\n')

    def do_GET(self): self.dispatch()
    def do_HEAD(self): self.dispatch()
    def do_PUT(self): self.dispatch()
    def do_POST(self): self.dispatch()
    def do_DELETE(self): self.dispatch()

    def dispatch(self):
        path = self.path
        if not path.startswith('/'):
            # absolute-form, as sent to a proxy
            parts = urllib.parse.urlsplit(path)
            path = (parts.path or '/') + ('?' + parts.query if parts.query else '')
        if path.startswith('/_peer/'):
            return self.peer_route(path)
        entry = {'method': self.command, 'path': path, 'key': None, 'region': None,
                 'token': 'x-amz-security-token' in self.headers, 'status': None, 'code': None}
        m = AUTH_RE.match((self.headers.get('Authorization') or '').strip())
        if m:
            cred = m.group('cred').split('/')
            entry['key'] = cred[0]
            entry['region'] = cred[2] if len(cred) == 5 else None
        self._entry = entry
        self.peer.record(entry)
        try:
            payload = self.peer.verify(self.command, path, self.headers)
        except Rejection as r:
            return self.reject(r, path)
        self.pass_on(path, payload)

    def pass_on(self, path, payload):
        try:
            self.forward(path, payload)
        except Rejection as r:
            self.reject(r, path)
        except (OSError, http.client.HTTPException):
            # s3rver failed us. Nothing useful can follow on this connection,
            # and if no answer has started yet, say so the way S3 would.
            self.close_connection = True
            if not self._answered:
                self.reject(Rejection(500, 'InternalError',
                                      'We encountered an internal error. Please try again.'), path)

    def peer_route(self, path):
        route = path.split('?', 1)[0]
        if route == '/_peer/requests' and self.command == 'GET':
            return self.send_json(self.peer.snapshot())
        if route == '/_peer/reset' and self.command in ('GET', 'POST'):
            self.discard_body()
            self.peer.reset()
            return self.send_json({'ok': True})
        if route.startswith('/_peer/put/') and self.command == 'PUT':
            target = path[len('/_peer/put'):]
            if target.count('/') < 2 or target.endswith('/'):
                return self.reject(Rejection(400, 'InvalidRequest', 'expected /_peer/put/BUCKET/KEY'), path)
            return self.pass_on(target, 'UNSIGNED-PAYLOAD')
        self.discard_body()
        return self.reject(Rejection(404, 'NotFound', 'no such peer route'), path)

    # -- request bodies -------------------------------------------------

    def body_chunks(self):
        """Yields the request body as it arrives, in pieces of at most CHUNK bytes."""
        if self._body_taken:
            return
        self._body_taken = True
        if self.headers.get('Transfer-Encoding', '').lower() == 'chunked':
            while True:
                line = self.rfile.readline(1024)
                size = int(line.split(b';', 1)[0].strip() or b'0', 16)
                if size == 0:
                    while self.rfile.readline(1024) not in (b'\r\n', b'\n', b''):
                        pass
                    return
                while size:
                    piece = self.rfile.read(min(size, CHUNK))
                    if not piece:
                        raise ConnectionError('client went away mid-body')
                    size -= len(piece)
                    yield piece
                self.rfile.readline(1024)
        else:
            left = int(self.headers.get('Content-Length') or 0)
            while left:
                piece = self.rfile.read(min(left, CHUNK))
                if not piece:
                    raise ConnectionError('client went away mid-body')
                left -= len(piece)
                yield piece

    def has_body(self):
        return (self.headers.get('Transfer-Encoding', '').lower() == 'chunked'
                or int(self.headers.get('Content-Length') or 0) > 0)

    def discard_body(self):
        if self._expect_continue:
            # The client is still waiting to be told to send it.
            self._expect_continue = False
            if self.has_body():
                self.close_connection = True
            return
        for _ in self.body_chunks():
            pass

    # -- answers --------------------------------------------------------

    def send_json(self, value):
        body = json.dumps(value).encode()
        self.send_response(200)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def reject(self, r, path):
        if self._entry is not None:
            self.peer.settle(self._entry, r.status, r.code)
        if not self.close_connection:
            try:
                self.discard_body()
            except (ConnectionError, ValueError):
                self.close_connection = True
        body = error_body(r.code, r.message, path.split('?', 1)[0], r.extra)
        self._answered = True
        self.send_response(r.status)
        self.send_header('Content-Type', 'application/xml')
        self.send_header('Content-Length', str(len(body)))
        if self.close_connection:
            self.send_header('Connection', 'close')
        self.end_headers()
        if self.command != 'HEAD':
            self.wfile.write(body)

    # -- passing on -----------------------------------------------------

    def forward(self, path, payload):
        """Sends the request on to s3rver and its answer back."""
        body = None
        if payload != 'UNSIGNED-PAYLOAD':
            # A signed payload has to be checked before anything is stored, so
            # it is held (on disk past a few MiB) until its hash is known.
            self._continue()
            body = tempfile.SpooledTemporaryFile(max_size=8 << 20)
            digest = hashlib.sha256()
            for piece in self.body_chunks():
                digest.update(piece)
                body.write(piece)
            if digest.hexdigest() != payload.lower():
                body.close()
                raise Rejection(400, 'XAmzContentSHA256Mismatch',
                                "The provided 'x-amz-content-sha256' header does not match what was computed.",
                                ClientComputedContentSHA256=payload,
                                S3ComputedContentSHA256=digest.hexdigest())
            length = body.tell()
            body.seek(0)
        conn = http.client.HTTPConnection('127.0.0.1', self.peer.upstream_port)
        try:
            conn.putrequest(self.command, path, skip_host=True, skip_accept_encoding=True)
            conn.putheader('Host', f'127.0.0.1:{self.peer.upstream_port}')
            for name, value in self.headers.items():
                lname = name.lower()
                if lname in HOP_BY_HOP or lname in ('authorization', 'content-length'):
                    continue
                conn.putheader(name, value)
            if 'x-amz-content-sha256' not in self.headers:
                conn.putheader('x-amz-content-sha256', 'UNSIGNED-PAYLOAD')
            if body is not None:
                conn.putheader('Content-Length', str(length))
                conn.endheaders()
                while True:
                    piece = body.read(CHUNK)
                    if not piece:
                        break
                    conn.send(piece)
                body.close()
            elif self.headers.get('Transfer-Encoding', '').lower() == 'chunked':
                self._continue()
                conn.putheader('Transfer-Encoding', 'chunked')
                conn.endheaders()
                for piece in self.body_chunks():
                    conn.send(b'%x\r\n' % len(piece) + piece + b'\r\n')
                conn.send(b'0\r\n\r\n')
            else:
                length = int(self.headers.get('Content-Length') or 0)
                if length or self.command in ('PUT', 'POST'):
                    conn.putheader('Content-Length', str(length))
                conn.endheaders()
                if length:
                    self._continue()
                    for piece in self.body_chunks():
                        conn.send(piece)
            self.relay(conn.getresponse())
        finally:
            conn.close()

    def relay(self, response):
        bodiless = self.command == 'HEAD' or response.status in (204, 304) or 100 <= response.status < 200
        data = None
        code = None
        if response.status >= 300 and not bodiless:
            # Error answers are small; read one whole to note its code.
            data = response.read()
            found = re.search(rb'<Code>([^<]*)</Code>', data)
            code = found.group(1).decode() if found else None
        if self._entry is not None:
            self.peer.settle(self._entry, response.status, code)
        self._answered = True
        self.send_response(response.status, response.reason)
        length = response.getheader('Content-Length')
        for name, value in response.getheaders():
            lname = name.lower()
            if lname in HOP_BY_HOP or lname in ('date', 'server', 'content-length'):
                continue
            self.send_header(name, value)
        if data is not None:
            self.send_header('Content-Length', str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        if length is not None:
            self.send_header('Content-Length', length)
        elif not bodiless:
            self.send_header('Transfer-Encoding', 'chunked')
        self.end_headers()
        if bodiless:
            return
        buf = bytearray(CHUNK)
        view = memoryview(buf)
        if length is not None:
            left = int(length)
            while left:
                n = response.readinto(view[:min(left, CHUNK)])
                if not n:
                    # s3rver stopped short: the client must not take what it
                    # got for the whole object.
                    self.close_connection = True
                    break
                self.wfile.write(view[:n])
                left -= n
        else:
            while True:
                n = response.readinto(view)
                if not n:
                    break
                self.wfile.write(b'%x\r\n' % n)
                self.wfile.write(view[:n])
                self.wfile.write(b'\r\n')
            self.wfile.write(b'0\r\n\r\n')


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def handle_error(self, request, client_address):
        # A client that hangs up mid-transfer is routine in tests.
        exc = sys.exc_info()[1]
        if isinstance(exc, (ConnectionError, TimeoutError)):
            return
        super().handle_error(request, client_address)


def parse_key(text):
    parts = text.split(':', 2)
    if len(parts) < 2 or not parts[0] or not parts[1]:
        raise argparse.ArgumentTypeError('expected ACCESS:SECRET or ACCESS:SECRET:TOKEN')
    return parts[0], (parts[1], parts[2] if len(parts) == 3 else None)


def die_with_parent():
    # s3rver goes down with us even if we are killed outright.
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def start_s3rver(directory):
    proc = subprocess.Popen(
        ['node', S3RVER, '--directory', directory, '--address', '127.0.0.1', '--port', '0',
         '--silent', '--no-vhost-buckets'],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, preexec_fn=die_with_parent)
    for line in proc.stdout:
        found = re.search(rb'listening on [^:\s]+:(\d+)', line)
        if found:
            break
    else:
        proc.wait()
        raise SystemExit(f's3peer: s3rver exited with {proc.returncode} before listening')
    # Keep its stdout drained so that it never blocks on a full pipe.
    threading.Thread(target=lambda: shutil.copyfileobj(proc.stdout, sys.stderr.buffer),
                     daemon=True).start()
    return proc, int(found.group(1))


def create_bucket(port, name):
    conn = http.client.HTTPConnection('127.0.0.1', port)
    try:
        conn.request('PUT', '/' + urllib.parse.quote(name),
                     headers={'Content-Length': '0', 'x-amz-content-sha256': 'UNSIGNED-PAYLOAD'})
        response = conn.getresponse()
        data = response.read()
        if response.status != 200 and b'BucketAlreadyOwnedByYou' not in data:
            raise SystemExit(f's3peer: creating bucket {name}: {response.status} {data.decode(errors="replace")}')
    finally:
        conn.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--dir', help="s3rver's storage directory (default: a temporary one, removed at exit)")
    ap.add_argument('--key', action='append', type=parse_key, default=[],
                    metavar='ACCESS:SECRET[:TOKEN]', help='a credential the front accepts (repeatable)')
    ap.add_argument('--bucket', action='append', default=[], help='a bucket to create at start (repeatable)')
    ap.add_argument('--port', type=int, default=0, help="the front's port (default: any free one)")
    ap.add_argument('--verbose', action='store_true', help='log each request to stderr')
    args = ap.parse_args()

    made_dir = None
    directory = args.dir
    if directory is None:
        directory = made_dir = tempfile.mkdtemp(prefix='s3peer-')
    else:
        os.makedirs(directory, exist_ok=True)

    stop = threading.Event()
    signalled = []
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: (signalled.append(True), stop.set()))

    proc = None
    server = None
    try:
        proc, upstream = start_s3rver(directory)
        for bucket in args.bucket:
            create_bucket(upstream, bucket)
        Front.peer = Peer(dict(args.key), upstream, args.verbose)
        server = Server(('127.0.0.1', args.port), Front)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        threading.Thread(target=lambda: (proc.wait(), stop.set()), daemon=True).start()
        print(f'listening http://127.0.0.1:{server.server_address[1]}', flush=True)
        stop.wait()
        # Ctrl-C reaches s3rver too; only its dying on its own is a failure.
        if not signalled and proc.poll() is not None:
            print(f's3peer: s3rver exited with {proc.returncode}', file=sys.stderr)
            return 1
        return 0
    finally:
        if server is not None:
            server.shutdown()
            server.server_close()
        if proc is not None and proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if made_dir is not None:
            shutil.rmtree(made_dir, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
