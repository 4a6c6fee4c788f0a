'use strict';
// The package as a user installs it: the packed tarball in a new project,
// imported from an ES module and required from CommonJS, and its types
// checked by TypeScript with nothing else installed.
const { test, before } = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const { promisify } = require('node:util');
const execFile = promisify(require('node:child_process').execFile);
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { makeSite } = require('../../support/server');
const { pack } = require('../support/package');
const { defaultNodeCommand, startTimeoutMs } = require('../../lib/launcher');

const root = path.join(__dirname, '..', '..');
const { version } = require('../../package.json');

// A new project holding only the packed package (and, for the type check,
// TypeScript). Packed without the prebuilds, which the package test under
// test/package checks: this file is about the entry points and their types.
let project;
before(() => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pocket-package-'));
  const tarball = pack(dir);
  project = path.join(dir, 'project');
  const installed = path.join(project, 'node_modules', 'pocket-serve');
  fs.mkdirSync(installed, { recursive: true });
  execFileSync('tar', ['-xzf', tarball, '-C', installed, '--strip-components=1']);
  fs.writeFileSync(
    path.join(project, 'package.json'),
    JSON.stringify({ name: 'uses-pocket-serve', private: true, type: 'module' }),
  );
});

test('an ES module imports serve and launch by name, and require gives the same', async () => {
  const site = makeSite({ 'index.html': 'from the tarball' });
  fs.writeFileSync(
    path.join(project, 'check.mjs'),
    `
    import { serve } from 'pocket-serve';
    import { launch } from 'pocket-serve/launcher';
    import { createRequire } from 'node:module';
    import http from 'node:http';
    const require = createRequire(import.meta.url);
    const server = await launch({ cwd: ${JSON.stringify(site)}, host: '127.0.0.1' });
    const body = await new Promise((resolve, reject) => {
      http.get(server.url, (response) => {
        let text = '';
        response.on('data', (chunk) => (text += chunk));
        response.on('end', () => resolve(text));
      }).on('error', reject);
    });
    await server.stop();
    console.log(JSON.stringify({
      serve: typeof serve,
      sameServe: require('pocket-serve').serve === serve,
      sameLaunch: require('pocket-serve/launcher').launch === launch && require('pocket-serve/lib/launcher').launch === launch,
      version: require('pocket-serve/package.json').version,
      launcherFile: require.resolve('pocket-serve/launcher'),
      host: server.host,
      body,
    }));`,
  );
  // The node that runs servers alone can load the add-on under test; the
  // packed package holds no build of its own.
  const addon = path.resolve(process.env.POCKET_SERVE_ADDON || path.join(root, 'build', 'serve.node'));
  const [program, ...args] = defaultNodeCommand();
  const timeout = 2 * startTimeoutMs();
  const { stdout } = await execFile(program, [...args, 'check.mjs'], {
    cwd: project,
    timeout,
    env: { ...process.env, POCKET_SERVE_ADDON: addon },
  });
  assert.deepStrictEqual(JSON.parse(stdout), {
    serve: 'function',
    sameServe: true,
    sameLaunch: true,
    version,
    launcherFile: path.join(fs.realpathSync(project), 'node_modules', 'pocket-serve', 'lib', 'launcher.js'),
    host: '127.0.0.1',
    body: 'from the tarball',
  });
});

test('the types compile under tsc --strict with no @types/node', async () => {
  fs.symlinkSync(path.join(root, 'node_modules', 'typescript'), path.join(project, 'node_modules', 'typescript'));
  assert.deepStrictEqual(fs.readdirSync(path.join(project, 'node_modules')).sort(), ['pocket-serve', 'typescript']);
  // Each @ts-expect-error fails the check when the types let its line pass.
  fs.writeFileSync(
    path.join(project, 'check.mts'),
    `
    import { serve, type ListeningAddress, type ResponseRecord, type Routes, type ServeError, type ServeOptions } from 'pocket-serve';
    import { launch, type Ending, type LaunchedServer } from 'pocket-serve/launcher';

    const routes: Routes = { 'hello/*': (name) => 'Hello, ' + name.toUpperCase(), gone: undefined };
    const options: ServeOptions = {
      host: '127.0.0.1',
      port: 0,
      allowCrossSite: ['hello/*'],
      onListening(address: ListeningAddress) {
        const where: string = address.host + ':' + address.port.toFixed(0);
        void where;
      },
      onResponse({ target, status, bytes, ms }: ResponseRecord) {
        const line: string = target + ' ' + (status ?? '-') + ' ' + bytes.toFixed(0) + ' ' + ms.toFixed(1);
        void line;
      },
      onResponses(records: ResponseRecord[]) {
        const why: string | undefined = records[0]?.refused;
        const moved: boolean = records[0]?.status === 301;
        const failed: string | undefined = records[0]?.status === 500 ? records[0].route + ': ' + records[0].error : undefined;
        // @ts-expect-error: no refusal is called so
        const misspelt: boolean = records[0]?.refused === 'cross_site';
        void why, moved, failed, misspelt;
      },
      fileAddresses: true,
      routeErrors: 'answer',
      dotFiles: false,
    };
    export function tried(error: ServeError): string | undefined {
      return error.code === 'GenericFailure' ? error.path : undefined;
    }
    export function start(): never {
      return serve(routes, options);
    }
    export async function run(): Promise<Ending> {
      const server: LaunchedServer = await launch({
        cwd: 'site', host: 'localhost', port: 8080, stderr: 'pipe', env: { HOME: '/' }, allowCrossSite: ['api/open'],
        onResponse: (record) => record.status === 404, fileAddresses: true, routeErrors: 'end', dotFiles: true,
      });
      const patterns: string[] | undefined = server.routes;
      const warnings: string[] = server.warnings;
      void patterns, warnings;
      server.child.stderr?.setEncoding('utf8').on('data', (text: string) => void text);
      const how = await server.stop();
      const signal: string | null = how.signal;
      void signal;
      return how;
    }
    // @ts-expect-error: no option of that name
    export const misspelt: ServeOptions = { hots: '127.0.0.1' };
    // @ts-expect-error: a route's failure ends serve or is answered, nothing else
    export const ignored: ServeOptions = { routeErrors: 'ignore' };
    // @ts-expect-error: a port is a number
    export const textPort: ServeOptions = { port: '8080' };
    // @ts-expect-error: route patterns come in an array
    export const onePattern: ServeOptions = { allowCrossSite: 'hello/*' };
    // @ts-expect-error: a handler is given strings
    export const numbered: Routes = { 'page/*': (n: number) => n + 1 };
  `,
  );
  fs.writeFileSync(
    path.join(project, 'check.cts'),
    `
    import pocket = require('pocket-serve');
    import launcher = require('pocket-serve/launcher');
    import formerName = require('pocket-serve/lib/launcher');
    export const same: boolean = launcher.launch === formerName.launch;
    export function start(): never {
      return pocket.serve({}, { onListening: ({ port }) => port + 1 });
    }
  `,
  );
  const tsc = path.join(project, 'node_modules', 'typescript', 'bin', 'tsc');
  const flags = [
    '--strict',
    '--noEmit',
    '--module',
    'nodenext',
    '--moduleResolution',
    'nodenext',
    '--target',
    'es2022',
  ];
  const run = await execFile(process.execPath, [tsc, ...flags, 'check.mts', 'check.cts'], {
    cwd: project,
    timeout: 120000,
  }).catch((error) => error);
  assert.strictEqual(run.stdout + (run.stderr || ''), '');
  assert.strictEqual(run.code || 0, 0);
});
