#!/usr/bin/python3
"""Stand-in for the places AWS hands out temporary credentials.

One server answers both the EC2 instance metadata service (IMDSv2: a
session token first, then the role's credentials) and the container
credentials endpoint (any path outside /latest, e.g. /creds).

Prints "listening http://127.0.0.1:PORT" once ready. Stops on SIGTERM or
SIGINT.

  GET /_peer/requests   JSON list of the requests seen so far
  POST /_peer/reset     forget them (GET works too)
"""

import argparse
import datetime
import http.server
import json
import secrets
import signal
import sys
import threading


def parse_key(text):
    parts = text.split(':', 2)
    if len(parts) != 3 or not all(parts):
        raise argparse.ArgumentTypeError('expected ACCESS:SECRET:TOKEN')
    return parts


def rfc3339(moment):
    return moment.strftime('%Y-%m-%dT%H:%M:%SZ')


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    server_version = 'EC2ws'
    state = None

    def version_string(self):
        return self.server_version

    def log_message(self, fmt, *args):
        if self.state['verbose']:
            super().log_message(fmt, *args)

    def do_GET(self): self.dispatch()
    def do_PUT(self): self.dispatch()
    def do_POST(self): self.dispatch()

    def dispatch(self):
        length = int(self.headers.get('Content-Length') or 0)
        if length:
            self.rfile.read(length)
        path = self.path.split('?', 1)[0]
        if path.startswith('/_peer/'):
            if path == '/_peer/requests' and self.command == 'GET':
                with self.state['lock']:
                    return self.answer(200, json.dumps(self.state['seen']), 'application/json')
            if path == '/_peer/reset':
                with self.state['lock']:
                    self.state['seen'].clear()
                return self.answer(200, '{"ok": true}', 'application/json')
            return self.answer(404, 'not found')
        entry = {
            'method': self.command,
            'path': self.path,
            'token': 'X-aws-ec2-metadata-token' in self.headers,
            'authorization': 'Authorization' in self.headers,
            'status': None,
        }
        if path == '/latest' or path.startswith('/latest/'):
            status = self.imds(path)
        else:
            status = self.container()
        entry['status'] = status
        with self.state['lock']:
            self.state['seen'].append(entry)

    def credentials(self):
        access, secret, token = self.state['key']
        now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        return now, {
            'AccessKeyId': access,
            'SecretAccessKey': secret,
            'Token': token,
            'Expiration': rfc3339(now + datetime.timedelta(hours=1)),
        }

    def imds(self, path):
        if path == '/latest/api/token':
            if self.command != 'PUT':
                return self.answer(405, 'Method Not Allowed')
            ttl = self.headers.get('X-aws-ec2-metadata-token-ttl-seconds')
            if ttl is None or not ttl.isdigit() or not 1 <= int(ttl) <= 21600:
                return self.answer(400, 'Bad Request')
            token = secrets.token_urlsafe(32)
            with self.state['lock']:
                self.state['tokens'].add(token)
            return self.answer(200, token, extra={'X-aws-ec2-metadata-token-ttl-seconds': ttl})
        if self.command != 'GET':
            return self.answer(405, 'Method Not Allowed')
        with self.state['lock']:
            known = self.headers.get('X-aws-ec2-metadata-token') in self.state['tokens']
        if not known:
            return self.answer(401, 'Unauthorized')
        base = '/latest/meta-data/iam/security-credentials'
        role = self.state['role']
        if path in (base, base + '/'):
            return self.answer(200, role)
        if path in (f'{base}/{role}', f'{base}/{role}/'):
            now, creds = self.credentials()
            body = {'Code': 'Success', 'LastUpdated': rfc3339(now), 'Type': 'AWS-HMAC', **creds}
            return self.answer(200, json.dumps(body, indent=2), 'application/json')
        return self.answer(404, 'Not Found')

    def container(self):
        if self.command != 'GET':
            return self.answer(405, 'Method Not Allowed')
        wanted = self.state['container_token']
        if wanted is not None and self.headers.get('Authorization') != wanted:
            return self.answer(401, json.dumps({'code': 'AccessDenied', 'message': 'Unauthorized'}),
                               'application/json')
        _, creds = self.credentials()
        return self.answer(200, json.dumps(creds), 'application/json')

    def answer(self, status, text, content_type='text/plain', extra=None):
        body = text.encode()
        self.send_response(status)
        self.send_header('Content-Type', content_type)
        self.send_header('Content-Length', str(len(body)))
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)
        return status


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--key', type=parse_key, default=['ASIAMETADATA', 'metadata-secret', 'metadata-token'],
                    metavar='ACCESS:SECRET:TOKEN', help='the credentials handed out')
    ap.add_argument('--role', default='hoister-test-role', help='the instance role name')
    ap.add_argument('--container-token', help='the Authorization value the container endpoint requires')
    ap.add_argument('--port', type=int, default=0, help='port to listen on (default: any free one)')
    ap.add_argument('--verbose', action='store_true', help='log each request to stderr')
    args = ap.parse_args()

    Handler.state = {
        'key': args.key, 'role': args.role, 'container_token': args.container_token,
        'verbose': args.verbose, 'lock': threading.Lock(), 'tokens': set(), 'seen': [],
    }
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    server = Server(('127.0.0.1', args.port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f'listening http://127.0.0.1:{server.server_address[1]}', flush=True)
    stop.wait()
    server.shutdown()
    server.server_close()
    return 0


if __name__ == '__main__':
    sys.exit(main())
