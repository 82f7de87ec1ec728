// A loopback HTTPS server for the updater's tests: serves the files of one folder, and serves
// them badly on request.
//
//   node https_test_server.mjs <cert.pem> <key.pem> <folder> <port-file>
//
// It listens on 127.0.0.1 on a free port and writes the port and a line feed to <port-file>.
//   GET /files/<name>          the file, with its Content-Length
//   GET /unsized/<name>        the file without a Content-Length (chunked)
//   GET /long-length/<name>    announces 1000 bytes more than it sends, then closes
//   GET /stall/<name>          sends the head and half the file, then nothing more
//   GET /held/<name>           sends the head and half the file, and the rest once a file named
//                              .go appears in <folder> (the connection is dropped after 60 s)
//   anything else              404
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';

const [cert, key, folder, portFile] = process.argv.slice(2);
const stalled = [];

function fileFor(name) {
  const file = path.join(folder, path.basename(decodeURIComponent(name)));
  return fs.existsSync(file) ? fs.readFileSync(file) : undefined;
}

const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (request, response) => {
  const match = /^\/(files|unsized|long-length|stall|held)\/(.+)$/.exec(request.url);
  const body = match && fileFor(match[2]);
  if (!body) {
    response.writeHead(404, { 'Content-Type': 'text/plain' });
    response.end('not here');
    return;
  }
  switch (match[1]) {
    case 'files':
      response.writeHead(200, { 'Content-Length': body.length });
      response.end(body);
      break;
    case 'unsized':
      response.writeHead(200, {});
      response.write(body.subarray(0, body.length >> 1));
      response.end(body.subarray(body.length >> 1));
      break;
    case 'long-length':
      response.writeHead(200, { 'Content-Length': body.length + 1000 });
      response.write(body);
      setTimeout(() => response.socket.destroy(), 50);
      break;
    case 'stall':
      response.writeHead(200, { 'Content-Length': body.length });
      response.write(body.subarray(0, body.length >> 1));
      stalled.push(response);
      break;
    case 'held': {
      response.writeHead(200, { 'Content-Length': body.length });
      response.write(body.subarray(0, body.length >> 1));
      const since = Date.now();
      const timer = setInterval(() => {
        if (fs.existsSync(path.join(folder, '.go'))) {
          clearInterval(timer);
          response.end(body.subarray(body.length >> 1));
        } else if (Date.now() - since > 60000) {
          clearInterval(timer);
          response.socket.destroy();
        }
      }, 20);
      break;
    }
  }
});
server.listen(0, '127.0.0.1', () => {
  fs.writeFileSync(portFile + '.tmp', `${server.address().port}\n`);
  fs.renameSync(portFile + '.tmp', portFile);
});
