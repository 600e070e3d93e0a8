// Checks every published tool input schema against the JSON Schema draft
// 2020-12 meta-schema with ajv, and that ajv can compile it.
//
// Usage: node validate_schemas.mjs <tools/list result as JSON file>
// Prints {"checked": n, "problems": [{"tool", "errors"}...]} on stdout.

import { readFileSync } from 'node:fs';
import Ajv2020 from 'ajv/dist/2020.js';

const listed = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const ajv = new Ajv2020({ strict: false, validateSchema: false });
// The integer formats are annotations for clients; any integer passes.
ajv.addFormat('uint32', true);
ajv.addFormat('int64', true);
const report = { checked: 0, problems: [] };
for (const tool of listed.tools ?? []) {
  report.checked += 1;
  const schema = tool.inputSchema;
  const errors = [];
  if (schema?.$schema !== 'https://json-schema.org/draft/2020-12/schema') {
    errors.push(`$schema is ${JSON.stringify(schema?.$schema)}`);
  }
  if (!ajv.validateSchema(schema)) errors.push(ajv.errorsText(ajv.errors));
  try {
    ajv.compile(schema);
  } catch (e) {
    errors.push(`compile: ${e.message}`);
  }
  if (errors.length > 0) report.problems.push({ tool: tool.name, errors });
}
process.stdout.write(JSON.stringify(report) + '\n');
