// Checks recorded replies against the agent's HTTP description:
//   node contract/check.mjs DESCRIPTION [REPLIES.jsonl ...]
// Each line of a replies file is one exchange as contract.mjs takes it. The
// description's own examples are checked too. Exits 1 with every problem listed.
import fs from 'node:fs';

import { loadContract } from './contract.mjs';

const [description, ...logs] = process.argv.slice(2);
if (!description) {
  console.error('usage: check.mjs DESCRIPTION [REPLIES.jsonl ...]');
  process.exit(2);
}
const contract = loadContract(description);
const problems = contract.checkExamples();
let exchanges = 0;
for (const log of logs) {
  if (!fs.existsSync(log)) continue;
  for (const line of fs.readFileSync(log, 'utf8').split('\n')) {
    if (!line.trim()) continue;
    exchanges++;
    problems.push(...contract.check(JSON.parse(line)));
  }
}
for (const p of [...new Set(problems)]) console.error(`contract: ${p}`);
console.error(`contract: ${exchanges} replies checked against ${description}, ${problems.length} problems`);
process.exit(problems.length ? 1 : 0);
