// Parses every statement the library emitted (JSON lines with a "sql" field,
// as the statement trace writes them) with a T-SQL parser; a file ending in
// .sql is read as a script of statements separated by ";". The statements
// are in SQL Server's dialect as built, before any rewrite for other
// engines; "?" parameter markers become @p1, @p2, ... as a SQL Server
// driver sends them.
'use strict';
const fs = require('fs');
const { Parser } = require('node-sql-parser');

function withNamedParameters(sql) {
  let out = '';
  let n = 0;
  let inString = false;
  for (let i = 0; i < sql.length; i++) {
    const c = sql[i];
    if (c === "'") inString = !inString;
    if (c === '?' && !inString) out += '@p' + ++n;
    else out += c;
  }
  return out;
}

function main(files) {
  const statements = new Set();
  for (const file of files) {
    if (file.endsWith('.sql')) {
      const script = fs.readFileSync(file, 'utf8').replace(/--.*$/gm, '');
      for (const sql of script.split(';').map((s) => s.trim())) if (sql) statements.add(sql);
      continue;
    }
    for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
      if (line.trim() === '') continue;
      statements.add(JSON.parse(line).sql);
    }
  }
  if (statements.size === 0) {
    console.error('no statements to check');
    return 1;
  }
  const parser = new Parser();
  const failures = [];
  for (const sql of statements) {
    try {
      const ast = parser.astify(withNamedParameters(sql), { database: 'transactsql' });
      const count = Array.isArray(ast) ? ast.length : 1;
      if (count !== 1) failures.push([sql, `${count} statements instead of one`]);
    } catch (e) {
      failures.push([sql, e.message.split('\n')[0].slice(0, 200)]);
    }
  }
  for (const [sql, why] of failures) console.error(`NOT T-SQL: ${JSON.stringify(sql)}\n  ${why}`);
  console.log(`${statements.size - failures.length} of ${statements.size} distinct statements parse as T-SQL`);
  return failures.length === 0 ? 0 : 1;
}

process.exitCode = main(process.argv.slice(2));
