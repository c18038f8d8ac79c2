#!/usr/bin/env node
// Drives `trelv --mcp` with the official MCP TypeScript client through what later
// protocol revisions add: negotiation, tool annotations, structured results the client
// validates against their schemas, progress, cancellation, paged answers on a large
// repository, and run_task with_dependencies. Usage: node mcp_sdk_test.mjs TRELV
// One line per check, then `N passed, N failed`; exit status 0 only when all passed.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { InitializeResultSchema, LATEST_PROTOCOL_VERSION } from '@modelcontextprotocol/sdk/types.js';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { StringDecoder } from 'node:string_decoder';
import { isDeepStrictEqual } from 'node:util';

const trelv = process.argv[2];
if (!trelv) {
    console.error('usage: node mcp_sdk_test.mjs TRELV');
    process.exit(2);
}

let passed = 0;
let failed = 0;
function check(name, ok, details = '') {
    if (ok) passed++;
    else failed++;
    console.log(`${ok ? 'PASS' : 'FAIL'} ${name}${details ? ` - ${details}` : ''}`);
    return ok;
}
const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));
const short = (v, max = 200) => {
    const s = JSON.stringify(v) ?? String(v);
    return s.length > max ? `${s.slice(0, max)}...` : s;
};

// ---- repositories -------------------------------------------------------------
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'trelv-mcp-sdk-'));
function writeRepo(root, packages) {
    fs.mkdirSync(root, { recursive: true });
    fs.writeFileSync(path.join(root, 'trelvanic.json'), '{"name":"sdk"}');
    for (const [dir, spec] of Object.entries(packages)) {
        fs.mkdirSync(path.join(root, dir), { recursive: true });
        fs.writeFileSync(path.join(root, dir, 'trelv.json'), JSON.stringify(spec));
    }
}
const small = path.join(scratch, 'small');
const pidFile = path.join(scratch, 'sleeper.pid');
writeRepo(small, {
    base: {
        name: 'base', tasks: [
            { name: 'build', script: 'echo building base' },
            { name: 'tick', script: 'for i in 1 2 3 4 5 6; do echo "line $i"; sleep 0.5; done' },
            { name: 'sleep', script: `echo $$ > '${pidFile}'; exec sleep 30` }
        ]
    },
    util: { name: 'util', tasks: [{ name: 'build', script: 'echo building util', deps: ['base:build'] }] }
});
const large = path.join(scratch, 'large');
const LARGE = 3000;
{
    const packages = {};
    for (let i = 1; i <= LARGE; i++) {
        packages[`packages/pkg-${i}`] = {
            name: `pkg-${i}`,
            tasks: [
                { name: 'build', script: `echo ${i}`, deps: i > 1 ? [`pkg-${i - 1}:build`] : [] },
                { name: 'test', script: 'true' }
            ]
        };
    }
    writeRepo(large, packages);
}

// ---- a client with taps on the raw lines and what it sends --------------------
async function connect(cwd) {
    const transport = new StdioClientTransport({
        command: trelv, args: ['--mcp', '--no-watchman'], cwd, stderr: 'pipe'
    });
    const raw = [];
    const sent = [];
    const start = transport.start.bind(transport);
    transport.start = async () => {
        const started = start();
        const decoder = new StringDecoder('utf8');
        let pending = '';
        transport._process?.stdout?.prependListener('data', chunk => {
            pending += decoder.write(chunk);
            let i;
            while ((i = pending.indexOf('\n')) !== -1) {
                raw.push(pending.slice(0, i));
                pending = pending.slice(i + 1);
            }
        });
        return started;
    };
    const send = transport.send.bind(transport);
    transport.send = (message, options) => {
        sent.push(message);
        return send(message, options);
    };
    const client = new Client({ name: 'trelv-sdk-test', version: '0.1.0' }, { capabilities: {} });
    await client.connect(transport, { timeout: 30000 });
    return { client, raw, sent };
}
const parsed = line => {
    try {
        return JSON.parse(line);
    } catch {
        return undefined;
    }
};

try {
    const { client, raw, sent } = await connect(small);
    const opts = { timeout: 60000 };

    // ---- negotiation --------------------------------------------------------------
    const first = parsed(raw[0]);
    check(`initialize negotiates ${LATEST_PROTOCOL_VERSION}`,
        first?.result?.protocolVersion === LATEST_PROTOCOL_VERSION && client.getServerCapabilities()?.logging !== undefined,
        short(first?.result));
    const again = await client.request({
        method: 'initialize',
        params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'again', version: '1' } }
    }, InitializeResultSchema, opts);
    check('initialize asking for 2025-06-18 gets 2025-06-18', again.protocolVersion === '2025-06-18', short(again));

    // ---- annotations and structured results -------------------------------------
    const { tools } = await client.listTools(undefined, opts);
    const run = tools.find(t => t.name === 'run_task');
    check('every tool has a title and readOnlyHint; only run_task may change things',
        tools.length === 7 && tools.every(t => typeof t.title === 'string' &&
            t.annotations?.readOnlyHint === (t.name !== 'run_task') && t.outputSchema?.type === 'object'),
        short(tools.map(t => [t.name, t.annotations])));
    check('run_task hints: destructive, not idempotent, closed world',
        run?.annotations?.destructiveHint === true && run?.annotations?.idempotentHint === false &&
            run?.annotations?.openWorldHint === false, short(run?.annotations));
    // The client validates structuredContent against the tool's outputSchema and throws
    // when they disagree.
    const listed = await client.callTool({ name: 'list_packages', arguments: {} }, undefined, opts);
    check('list_packages carries structuredContent that the client validated',
        isDeepStrictEqual(listed.structuredContent?.packages?.map(p => p.name).sort(), ['base', 'util']) &&
            listed.structuredContent.total === 2, short(listed.structuredContent));

    // ---- progress -----------------------------------------------------------------
    const progress = [];
    const ticked = await client.callTool({ name: 'run_task', arguments: { task: 'base:tick' } }, undefined,
        { ...opts, onprogress: p => progress.push(p) });
    const increasing = progress.every((p, i) => i === 0 || p.progress > progress[i - 1].progress);
    check('run_task sends progress while the task prints',
        progress.length >= 3 && increasing && progress.some(p => /line \d/.test(p.message ?? '')) &&
            ticked.structuredContent?.success === true,
        `${progress.length} notifications: ${short(progress.map(p => [p.progress, p.message]), 400)}`);

    // ---- cancellation -------------------------------------------------------------
    const abort = new AbortController();
    const cancelled = client.callTool({ name: 'run_task', arguments: { task: 'base:sleep' } }, undefined,
        { ...opts, signal: abort.signal }).then(() => 'answered', e => `rejected: ${e.message}`);
    await sleep(1000);
    const callId = sent.filter(m => m.method === 'tools/call').at(-1)?.id;
    abort.abort('enough');
    const pingStart = Date.now();
    await client.ping({ timeout: 5000 });
    const pingMs = Date.now() - pingStart;
    const outcome = await cancelled;
    const pid = Number(fs.readFileSync(pidFile, 'utf8'));
    let gone = false;
    for (let i = 0; i < 50 && !gone; i++) {
        try {
            process.kill(pid, 0);
            await sleep(100);
        } catch {
            gone = true;
        }
    }
    await client.ping({ timeout: 5000 });
    const answeredCancelled = raw.some(l => {
        const m = parsed(l);
        return m?.id === callId && ('result' in m || 'error' in m);
    });
    check('a cancelled run_task stops its task, the ping is answered, the call is not',
        outcome.startsWith('rejected') && pingMs < 5000 && gone && !answeredCancelled,
        `${outcome}; ping after ${pingMs} ms; task process ${gone ? 'gone' : 'still there'}; ` +
        `answer for id ${callId}: ${answeredCancelled}`);

    // ---- with_dependencies ----------------------------------------------------------
    const statePath = path.join(small, '.trelvanic', 'state.json');
    const statuses = r => r.structuredContent?.tasks?.map(t => [t.task, t.status]);
    const built = await client.callTool({ name: 'run_task', arguments: { task: 'util:build', with_dependencies: true } },
        undefined, opts);
    const recorded = fs.existsSync(statePath) ? Object.keys(JSON.parse(fs.readFileSync(statePath, 'utf8')).packages).sort() : [];
    check('with_dependencies builds the dependency first and records both',
        isDeepStrictEqual(statuses(built), [['base:build', 'ran'], ['util:build', 'ran']]) &&
            built.structuredContent.tasks[0].stdout === 'building base\n' && isDeepStrictEqual(recorded, ['base', 'util']),
        `${short(statuses(built))}; recorded ${short(recorded)}`);
    await sleep(20);
    fs.writeFileSync(path.join(small, 'base', 'edited.txt'), 'new');
    const stale = await client.callTool({ name: 'run_task', arguments: { task: 'util:build', with_dependencies: true } },
        undefined, opts);
    const fresh = await client.callTool({ name: 'run_task', arguments: { task: 'util:build', with_dependencies: true } },
        undefined, opts);
    check('an edited dependency is rebuilt before its dependent, then both are up to date',
        isDeepStrictEqual(statuses(stale), [['base:build', 'ran'], ['util:build', 'ran']]) &&
            isDeepStrictEqual(statuses(fresh), [['base:build', 'up_to_date'], ['util:build', 'up_to_date']]),
        `${short(statuses(stale))} then ${short(statuses(fresh))}`);
    await client.close();

    // ---- paged answers on a large repository --------------------------------------
    const big = await connect(large);
    for (const [tool, member, total, key] of [
        ['list_packages', 'packages', LARGE, p => p.name],
        ['list_tasks', 'tasks', 2 * LARGE, t => t.fqname],
        ['get_dependency_graph', 'packages', LARGE, p => p.package],
        ['get_state', 'packages', LARGE, p => p.package]
    ]) {
        const seen = [];
        let cursor;
        let pages = 0;
        do {
            const r = await big.client.callTool({ name: tool, arguments: cursor ? { cursor } : {} }, undefined, opts);
            seen.push(...r.structuredContent[member].map(key));
            cursor = r.structuredContent.next_cursor;
            pages++;
        } while (cursor && pages < 100);
        check(`${tool} on ${LARGE} packages pages through every item once`,
            seen.length === total && new Set(seen).size === total && pages > 1, `${pages} pages, ${seen.length} items`);
    }
    const longest = Math.max(...big.raw.map(l => l.length));
    check('no answer line exceeds 100,000 characters', longest <= 100000, `longest ${longest}`);
    await big.client.close();
} catch (e) {
    check('the session ran to its end', false, `${e?.name}: ${e?.message}`);
} finally {
    fs.rmSync(scratch, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
