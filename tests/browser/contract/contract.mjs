// The agent's HTTP description (docs/openapi.yaml) as a checker of real replies: the
// route and method, the status, the declared headers and, for JSON, the body's schema.
// Used by the browser scenarios on what the browser received and by check.mjs on what
// the end-to-end tests recorded.
import fs from 'node:fs';

import Ajv2020 from 'ajv/dist/2020.js';
import YAML from 'yaml';

const contractId = 'https://quarn.invalid/openapi';

// resolve follows a local $ref ("#/components/...") to what it names.
function resolver(description) {
  return function resolve(obj) {
    let seen = 0;
    while (obj && typeof obj.$ref === 'string' && obj.$ref.startsWith('#/')) {
      if (++seen > 10) throw new Error(`$ref loop at ${obj.$ref}`);
      obj = obj.$ref.slice(2).split('/').reduce((o, k) => o?.[k.replace(/~1/g, '/').replace(/~0/g, '~')], description);
    }
    return obj;
  };
}

// Loads the description; check(exchange) returns the problems of one exchange (none:
// an empty list). An exchange: { method, path, status, headers: {name: value}, body,
// bodyLength } with header names in any case, body the text (undefined when not kept)
// and bodyLength its length in bytes.
export function loadContract(file) {
  const description = YAML.parse(fs.readFileSync(file, 'utf8'));
  const resolve = resolver(description);
  const ajv = new Ajv2020({ strict: false, allErrors: true });
  ajv.addSchema({ $id: contractId, components: description.components });
  const routes = Object.keys(description.paths).map((template) => ({
    template,
    pattern: new RegExp(`^${template.replace(/\{[^}]+\}/g, '[^/]+')}$`),
  }));

  function checkSchema(schema, value, where) {
    const validate = schema.$ref
      ? ajv.getSchema(contractId + schema.$ref)
      : ajv.compile({ ...schema, $id: undefined });
    if (!validate) return [`${where}: no schema at ${schema.$ref}`];
    if (validate(value)) return [];
    return validate.errors.map((e) => `${where}: ${e.instancePath || '(body)'} ${e.message}`);
  }

  function check(x) {
    const where = `${x.method} ${x.path} -> ${x.status}`;
    const headers = Object.fromEntries(Object.entries(x.headers || {}).map(([k, v]) => [k.toLowerCase(), v]));
    const route = routes.find((r) => r.pattern.test(x.path));
    if (!route) {
      // No route: the agent's plain not-found text, or the redirect to a clean path.
      if (x.status === 404 && x.body === '404 page not found\n') return [];
      if (x.status === 301 && headers.location) return [];
      return [`${where}: no route in the description`];
    }
    const item = resolve(description.paths[route.template]);
    let op = resolve(item[x.method.toLowerCase()]);
    if (!op && x.method === 'HEAD') op = resolve(item.get);
    if (!op) return [`${where}: ${x.method} is not described for ${route.template}`];
    const res = resolve(op.responses?.[String(x.status)]);
    if (!res) return [`${where}: status ${x.status} is not described`];
    const problems = [];
    for (const [name, h0] of Object.entries(res.headers || {})) {
      const h = resolve(h0);
      const value = headers[name.toLowerCase()];
      if (value === undefined) {
        if (h.required && x.method !== 'HEAD') problems.push(`${where}: header ${name} missing`);
        continue;
      }
      if (h.schema) problems.push(...checkSchema(h.schema, value, `${where}: header ${name}`));
    }
    const length = x.body !== undefined ? x.body.length : x.bodyLength || 0;
    if (x.method === 'HEAD' || length === 0) return problems;
    const type = (headers['content-type'] || '').split(';')[0].trim();
    const media = res.content?.[type];
    if (!media) {
      problems.push(`${where}: content type "${type}" is not described`);
      return problems;
    }
    if (x.body === undefined) return problems;
    if (type === 'application/json' && media.schema) {
      let value;
      try {
        value = JSON.parse(x.body);
      } catch {
        problems.push(`${where}: the body is not JSON`);
        return problems;
      }
      problems.push(...checkSchema(media.schema, value, where));
    }
    return problems;
  }

  // checkExamples: the description's own JSON examples against their schemas.
  function checkExamples() {
    const problems = [];
    for (const [template, item0] of Object.entries(description.paths)) {
      const item = resolve(item0);
      for (const [method, op0] of Object.entries(item)) {
        const op = resolve(op0);
        for (const [status, res0] of Object.entries(op?.responses || {})) {
          const media = resolve(res0).content?.['application/json'];
          if (!media?.schema) continue;
          const examples = [media.example, ...Object.values(media.examples || {}).map((e) => resolve(e).value)];
          for (const ex of examples.filter((e) => e !== undefined)) {
            problems.push(...checkSchema(media.schema, ex, `example of ${method.toUpperCase()} ${template} ${status}`));
          }
        }
      }
    }
    return problems;
  }

  return { check, checkExamples };
}
