'use strict';
// The options of launch() and the command's flags, in one table.
//
// Each row is one option of launch(): its name, what its value must be (as
// the message says it) and a test of it, whether the child hands it on to
// serve (whose refusal, the add-on's, is the one the row's message repeats), how the launcher tells the child of it (`child`), and the flags of
// the command that set it. The launcher's checks, the arguments it gives the
// child, the child's reading of them, and the command's parsing and usage
// text all come from here.
const path = require('node:path');
const { parseArgs } = require('node:util');

// A value as a message names its kind: "a number", "an array", "null".
function kindOf(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'an array';
  const type = typeof value;
  return /^[aeiou]/.test(type) ? `an ${type}` : `a ${type}`;
}

// A value as a message shows it, as the add-on's messages do: text quoted,
// numbers, true, false, null and undefined as JavaScript writes them,
// anything else by its kind. No code of the caller's runs: objects are
// never converted.
function shown(value) {
  if (typeof value === 'string') return JSON.stringify(value);
  if (value == null || typeof value === 'number' || typeof value === 'boolean') return String(value);
  return kindOf(value);
}

const portRange = { min: 0, max: 65535 };
const portMust = `an integer from ${portRange.min} to ${portRange.max}`;
const isPort = (value) => Number.isInteger(value) && value >= portRange.min && value <= portRange.max;

// The port the command-line text names, or null: decimal digits alone.
function portFromText(text) {
  return /^\d{1,5}$/.test(text) && isPort(Number(text)) ? Number(text) : null;
}

// A development command should not publish a folder to the network unasked.
const commandHost = '127.0.0.1';

const stdioNames = ['pipe', 'overlapped', 'ignore', 'inherit'];
const isText = (value) => typeof value === 'string';
const isTextArray = (value) => Array.isArray(value) && value.every(isText);

function isStdioTarget(value) {
  if (stdioNames.includes(value)) return true;
  return (Number.isInteger(value) && value >= 0) || (typeof value === 'object' && value !== null);
}

const cacheRules = ['immutable', 'revalidate'];
const typeTables = ['basic', 'web'];
const routeErrorModes = ['end', 'answer'];

// The row fields of an option whose value is one of `names`: its message
// and its test.
function oneOf(names) {
  const quoted = names.map((name) => JSON.stringify(name));
  return { must: `${quoted.slice(0, -1).join(', ')} or ${quoted.at(-1)}`, fits: (value) => names.includes(value) };
}

// The launch options, in the order an unknown option's message lists them.
// Besides the name and the check of the value:
//   serve  the child hands the option to serve, which checks it again: the
//          row's `must` is the add-on's own text, and `fits` tests the
//          value fully or only its kind (a host is a string here; which
//          strings are addresses, serve says, in the same words)
//   each   for an array value: what each element must be, as the add-on
//          says it; here an element is only checked to be a string
//   child  how the launcher tells the child of an option that is no serve
//          option: `--flag=text` with the text `value` makes of it
//          (undefined: not told), or `--flag` alone when it is given
//   flags  the command's flags that set it: --long (and -short), taking a
//          value named `value` or none; one with `multiple` may be given
//          again, its values gathered in an array; one without a value
//          sets the option to true; `read` turns the text given into the
//          option's value (null: refused); `help`: the usage text's lines
const maxTimeoutMs = 2147483647;
// A page's path is checked against the site's files once serve has read
// them; here only that it is text.
const pagePathMust = 'the path of a file below static/';
const launchOptions = [
  { name: 'cwd', must: 'a string', fits: isText },
  {
    name: 'routes',
    must: 'a string',
    fits: isText,
    // An empty path is no routes file.
    child: { flag: 'routes', value: (file) => (file ? path.resolve(file) : undefined) },
    flags: [
      {
        long: 'routes',
        short: 'r',
        value: 'FILE',
        help: [
          "a module whose export (an ES module's default export) is",
          'the route object; default dir/routes.js or',
          'dir/routes.mjs, when there is one and dir has static/',
        ],
      },
    ],
  },
  { name: 'call', must: 'a string', fits: isText, child: { flag: 'call', value: (code) => code } },
  {
    name: 'host',
    must: 'an IP address literal or localhost',
    fits: isText,
    serve: true,
    flags: [
      {
        long: 'host',
        short: 'H',
        value: 'ADDR',
        help: [
          'where to listen: an IPv4 or IPv6 address, or localhost.',
          `Default ${commandHost}, this machine only; 0.0.0.0 serves`,
          'every IPv4 interface, :: every IPv4 and IPv6 one, and then',
          'every address is printed',
        ],
      },
    ],
  },
  {
    name: 'port',
    must: portMust,
    fits: isPort,
    serve: true,
    flags: [
      {
        long: 'port',
        short: 'p',
        value: 'N',
        read: portFromText,
        help: [`the port, ${portRange.min} to ${portRange.max}; 0 (the default) lets the system pick`],
      },
    ],
  },
  {
    name: 'allowedHosts',
    must: 'true or an array of host names',
    each: 'a host name such as "example.test" or ".example.test" (it and every name below it)',
    serve: true,
    fits: (value) => value === true || Array.isArray(value),
    flags: [
      {
        long: 'allowed-host',
        value: 'NAME',
        multiple: true,
        help: [
          'a name that requests may call the server by besides',
          'its addresses and localhost (".example.test": that name',
          'and every name below it); may be given more than once.',
          'On 127.0.0.1 other names are refused; elsewhere, any',
          'name passes unless this is given',
        ],
      },
    ],
  },
  {
    name: 'allowCrossSite',
    must: 'true, false or an array of route patterns',
    each: 'the pattern of a route',
    fits: (value) => typeof value === 'boolean' || Array.isArray(value),
    serve: true,
    // Every route, or the routes named: one or the other, so that a command
    // line never says both.
    clash: '--allow-cross-site allows every route: give it or --allow-cross-site-route, not both',
    flags: [
      {
        long: 'allow-cross-site',
        help: [
          'answers every request that pages of other sites make',
          'the browser send; unless given, on 127.0.0.1 they get',
          'only the stored pages, by a link or a redirect',
        ],
      },
      {
        long: 'allow-cross-site-route',
        value: 'PATTERN',
        multiple: true,
        help: [
          'a route (its pattern, as in the routes',
          'module) that a page of another site may open with a',
          "link or a redirect, such as a login's return address;",
          'may be given more than once',
        ],
      },
    ],
  },
  {
    name: 'token',
    must: 'true, false or a string of 22 to 128 characters of A-Z, a-z, 0-9, "-" and "_"',
    fits: (value) => typeof value === 'boolean' || (typeof value === 'string' && /^[A-Za-z0-9_-]{22,128}$/.test(value)),
    serve: true,
    // The value may be a key: no message shows it.
    secret: true,
    flags: [
      {
        long: 'token',
        help: [
          'answers only requests that carry a key made at the start:',
          'every address printed hands it to the browser, which',
          'keeps it in a cookie; other callers send',
          '"Authorization: Bearer KEY". No key is typed on the line',
        ],
      },
    ],
  },
  {
    name: 'fileAddresses',
    must: 'true or false',
    fits: (value) => typeof value === 'boolean',
    serve: true,
    flags: [
      {
        long: 'file-addresses',
        help: [
          'also answers the addresses of the files themselves, as',
          'generated sites link them: about.html, blog/ and',
          'blog/index.html, and redirects blog to blog/',
        ],
      },
    ],
  },
  {
    name: 'cache',
    ...oneOf(cacheRules),
    serve: true,
    flags: [
      {
        long: 'cache',
        value: 'RULE',
        read: (text) => (cacheRules.includes(text) ? text : null),
        help: [
          'immutable (the default): scripts, styles and other',
          'files are cached for a year; revalidate: every answer',
          'is sent no-cache, so an edit shows at the next load',
        ],
      },
    ],
  },
  {
    name: 'types',
    ...oneOf(typeTables),
    serve: true,
    flags: [
      {
        long: 'types',
        value: 'TABLE',
        read: (text) => (typeTables.includes(text) ? text : null),
        help: [
          'basic (the default): the few types browsers insist on;',
          'web: also text, feeds, PDF, images, fonts, audio and video',
        ],
      },
    ],
  },
  {
    name: 'fallback',
    must: pagePathMust,
    fits: isText,
    serve: true,
    flags: [
      {
        long: 'fallback',
        value: 'FILE',
        help: [
          "a page below the site's folder (index.html, say) sent",
          'with 200 when a page opened finds nothing, and its address',
          "has no extension: a history-routed app's own addresses",
        ],
      },
    ],
  },
  {
    name: 'notFound',
    must: pagePathMust,
    fits: isText,
    serve: true,
    flags: [
      {
        long: 'not-found',
        value: 'FILE',
        help: [
          "a page below the site's folder (404.html, say) sent as",
          "the 404's body; a folder served itself uses its 404.html",
        ],
      },
    ],
  },
  {
    name: 'routeErrors',
    ...oneOf(routeErrorModes),
    serve: true,
    flags: [
      {
        long: 'route-errors',
        value: 'WHAT',
        read: (text) => (routeErrorModes.includes(text) ? text : null),
        help: [
          'what a route that throws does: "answer" (the default',
          'here) answers its request with a 500, logs the error',
          'with the route and serves on; "end" ends the server',
        ],
      },
    ],
  },
  {
    name: 'dotFiles',
    must: 'true or false',
    fits: (value) => typeof value === 'boolean',
    serve: true,
    flags: [
      {
        long: 'dot-files',
        help: [
          'also serves, in a dir without static/, the files and',
          'folders whose names begin with "." (.well-known is',
          'served without it)',
        ],
      },
    ],
  },
  // The child hands serve an onResponses of its own and reports the
  // records; this process calls onResponse with them.
  {
    name: 'onResponse',
    must: 'a function',
    fits: (value) => typeof value === 'function',
    child: { flag: 'responses' },
  },
  { name: 'command', must: 'a non-empty array of strings', fits: (value) => isTextArray(value) && value.length > 0 },
  { name: 'env', must: 'an object', fits: (value) => typeof value === 'object' && value !== null },
  // A timer takes at most 2^31 - 1 ms; a longer one would fire at once.
  {
    name: 'timeoutMs',
    must: `a positive number up to ${maxTimeoutMs}`,
    fits: (value) => typeof value === 'number' && value > 0 && value <= maxTimeoutMs,
  },
  { name: 'stdout', must: `${stdioNames.join(', ')}, a descriptor or a stream`, fits: isStdioTarget },
  { name: 'stderr', must: `${stdioNames.join(', ')}, a descriptor or a stream`, fits: isStdioTarget },
];

// What the command sets when it serves a folder itself (one without
// static/), as a generator writes a site and its author edits and reloads
// it: files found by their own addresses, every answer revalidated, the
// common web types, and the folder's own 404.html (`notFound`) when it has
// one. A flag given says otherwise.
const folderDefaults = { fileAddresses: true, cache: 'revalidate', types: 'web', dotFiles: false };
const folderNotFound = '404.html';

// The flags that set `options` as they are, for the command's lines:
// "--file-addresses --cache revalidate".
function flagsFor(options) {
  const texts = [];
  for (const [name, value] of Object.entries(options)) {
    const flag = rowNamed.get(name).flags[0];
    if (!flag.value && value === true) texts.push(`--${flag.long}`);
    else if (flag.value) texts.push(`--${flag.long} ${value}`);
  }
  return texts.join(' ');
}

// serve's options that no launch option hands on: functions, which cannot
// go to another process (onResponse is the launcher's own, fed from the
// child's reports).
const serveOnlyOptions = ['onListening', 'onResponse', 'onResponses'];

// The command's flags that set no launch option, each with `sets`, what it
// sets in the parsed command line.
const commandFlags = [
  {
    long: 'force',
    sets: 'force',
    help: [
      'serves a dir without static/ even when it holds .git or',
      '.env, node_modules at any depth, or your home folder',
      '(dot files stay out unless --dot-files)',
    ],
  },
  { long: 'quiet', short: 'q', sets: 'quiet', help: ['prints no line per request'] },
  { long: 'version', short: 'v', sets: 'version', help: ['prints the version'] },
  { long: 'help', short: 'h', sets: 'help', help: ['prints this text'] },
];

const rowNamed = new Map(launchOptions.map((row) => [row.name, row]));

// Why launch cannot take `options`, or null: an unknown name, a value that
// does not fit (undefined is as if the option were left out), or both of
// routes and call.
function optionsProblem(options) {
  if (typeof options !== 'object' || options === null) return `the options must be an object, not ${shown(options)}`;
  for (const name in options) {
    const value = options[name];
    const row = rowNamed.get(name);
    if (!row) return `unknown option "${name}": the options are ${listed(launchOptions.map((each) => each.name))}`;
    const problem = value === undefined ? null : valueProblem(row, value);
    if (problem) return problem;
  }
  if (options.routes !== undefined && options.call !== undefined) return 'routes and call cannot be given together';
  return null;
}

// Why the option of `row` cannot be `value`, or null.
function valueProblem(row, value) {
  if (!row.fits(value)) return `${row.name} must be ${row.must}${row.secret ? '' : `, not ${shown(value)}`}`;
  const wrong = row.each && Array.isArray(value) ? value.findIndex((element) => !isText(element)) : -1;
  if (wrong >= 0) return `${row.name}[${wrong}] must be ${row.each}, not ${shown(value[wrong])}`;
  return null;
}

// "a, b and c".
function listed(names) {
  return `${names.slice(0, -1).join(', ')} and ${names.at(-1)}`;
}

// The message that tells the child of checked launch `options` (sent over
// the launcher's channel, channel.js): { routes, call, responses, listen },
// listen the serve options. Nothing of it goes on the child's command line
// or in its environment, which other processes can read.
function childMessage(options) {
  const message = {};
  for (const { name, child } of launchOptions) {
    const value = options[name];
    if (value === undefined || !child) continue;
    const told = child.value ? child.value(value) : true;
    if (told !== undefined) message[child.flag] = told;
  }
  message.listen = serveOptionsOf(options);
  return message;
}

// The options among `values` that serve takes, those left undefined left out.
function serveOptionsOf(values) {
  const chosen = {};
  for (const row of launchOptions) {
    if (row.serve && values[row.name] !== undefined) chosen[row.name] = values[row.name];
  }
  return chosen;
}

// What the child's message says: { routes, call, responses, listen }, listen
// the serve options (an object, {} when none were given).
function readChildMessage(message) {
  const read = { listen: message && typeof message.listen === 'object' && message.listen ? message.listen : {} };
  for (const { child } of launchOptions.filter((row) => row.child)) {
    const value = message ? message[child.flag] : undefined;
    read[child.flag] = child.value ? (typeof value === 'string' ? value : undefined) : value === true;
  }
  return read;
}

// Each flag of the command with what it sets: { flag, row } for a launch
// option's, { flag } for the others.
const allFlags = [
  ...launchOptions.flatMap((row) => (row.flags || []).map((flag) => ({ flag, row }))),
  ...commandFlags.map((flag) => ({ flag })),
];

// util.parseArgs's table of the command's flags.
function parseArgsOptions() {
  const options = {};
  for (const { flag } of allFlags) {
    options[flag.long] = { type: flag.value ? 'string' : 'boolean', ...(flag.short && { short: flag.short }) };
  }
  return options;
}

// "-p, --port N", as the usage lists a flag.
function flagText(flag) {
  return `${flag.short ? `-${flag.short}, ` : ''}--${flag.long}${flag.value ? ` ${flag.value}` : ''}`;
}

// "[-p|--port N]", as the synopsis gives a flag.
function synopsisText(flag) {
  const value = flag.value ? ` ${flag.value}` : '';
  return `[${flag.short ? `-${flag.short}|` : ''}--${flag.long}${value}]${flag.multiple ? '...' : ''}`;
}

// `words` joined by spaces into lines no longer than `width`, each line
// after the first begun with `indent`.
function wrapped(words, width, indent) {
  const lines = [];
  let line = '';
  for (const word of words) {
    if (line !== '' && line.length + 1 + word.length > width) {
      lines.push(line);
      line = indent;
    }
    line += line.trim() === '' ? word : ` ${word}`;
  }
  return [...lines, line].join('\n');
}

const helpColumn = 21;

function helpLines(flag) {
  const text = `  ${flagText(flag)}`;
  const first = text.length < helpColumn ? text.padEnd(helpColumn) : `${text}  `;
  return [first + flag.help[0], ...flag.help.slice(1).map((line) => ' '.repeat(helpColumn) + line)].join('\n');
}

function usageText() {
  const runFlags = allFlags.map(({ flag }) => flag).filter((flag) => flag.sets !== 'version' && flag.sets !== 'help');
  const synopsis = wrapped(['Usage: pocket-serve [dir]', ...runFlags.map(synopsisText)], 78, ' '.repeat(20));
  return `${synopsis}
       pocket-serve -v|--version | -h|--help

Serves the files below dir/static/ (dir: the current folder when omitted),
read once at start-up, and the route handlers exported by the routes module,
until Ctrl-C. A dir without static/ is served itself, with routes only from
--routes.

${allFlags.map(({ flag }) => helpLines(flag)).join('\n')}`;
}

// The argument that `token` of util.parseArgs came from, as a message names
// it, when it is no flag as the command takes one (a group of short flags, a
// short flag with its value run on, a value given to a flag that takes
// none): --flag of a --flag=value, else the whole argument. null when it is
// the flag alone, or --flag=value for a flag that takes a value.
function flagMisgiven(token, flag, argv) {
  const arg = argv[token.index];
  if (arg === token.rawName && flag) return null;
  const equals = arg.startsWith('--') ? arg.indexOf('=') : -1;
  if (flag && flag.value && equals > 0 && arg.slice(0, equals) === token.rawName) return null;
  return equals > 0 ? arg.slice(0, equals) : arg;
}

// The command line `argv` as { dir, routes, host, port, ... } (the options
// its flags set, by their rows' names, and the commandFlags' `sets`),
// { help: true }, { version: true }, or { error }: the first of these the
// arguments come to, in their order.
function parseCommandLine(argv) {
  const flagsByName = new Map(allFlags.map((entry) => [entry.flag.long, entry]));
  const options = parseArgsOptions();
  const { tokens } = parseArgs({ args: argv, options, strict: false, allowPositionals: true, tokens: true });
  const parsed = { dir: '.', routes: undefined, host: commandHost, port: 0 };
  let dirGiven = false;
  for (const token of tokens) {
    if (token.kind === 'option-terminator') return { error: 'unknown flag: --' };
    if (token.kind === 'positional') {
      if (token.value.startsWith('-')) return { error: `unknown flag: ${token.value}` };
      if (dirGiven) return { error: `unexpected argument: ${token.value} (one folder at most)` };
      parsed.dir = token.value;
      dirGiven = true;
      continue;
    }
    const entry = flagsByName.get(token.name);
    const misgiven = flagMisgiven(token, entry && entry.flag, argv);
    if (misgiven !== null) {
      const valueRefused = entry && misgiven === `--${entry.flag.long}`;
      return { error: valueRefused ? `${misgiven} takes no value` : `unknown flag: ${misgiven}` };
    }
    const problem = entry.row ? setOption(parsed, entry, token) : setCommandFlag(parsed, entry.flag);
    if (problem) return problem;
  }
  return parsed;
}

function setCommandFlag(parsed, flag) {
  if (flag.sets === 'help' || flag.sets === 'version') return { [flag.sets]: true };
  parsed[flag.sets] = true;
  return null;
}

// Sets the option of `entry`'s row from a flag token; returns { error } when
// the flag cannot be taken.
function setOption(parsed, { flag, row }, token) {
  if (flag.value && token.value === undefined) return { error: `${token.rawName} needs a value` };
  const previous = parsed[row.name];
  const otherFlag = previous !== undefined && Array.isArray(previous) !== Boolean(flag.multiple);
  if (row.clash && otherFlag) return { error: row.clash };
  if (!flag.value) {
    parsed[row.name] = true;
  } else if (flag.multiple) {
    parsed[row.name] = [...(previous || []), token.value];
  } else {
    const value = flag.read ? flag.read(token.value) : token.value;
    if (value === null) return { error: `${row.name} must be ${row.must}, not ${shown(token.value)}` };
    parsed[row.name] = value;
  }
  return null;
}

module.exports = {
  launchOptions,
  folderDefaults,
  folderNotFound,
  flagsFor,
  serveOnlyOptions,
  commandFlags,
  commandHost,
  optionsProblem,
  childMessage,
  serveOptionsOf,
  readChildMessage,
  parseCommandLine,
  usageText,
  shown,
  kindOf,
};
