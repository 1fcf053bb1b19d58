'use strict';
// The two CLI launchers of the launcher figure, as their authors would write
// them: node launcher.js exec|spawn program [argument]...
//
// exec becomes the program through the package (run.js copies this file
// next to the installed package, so require() finds it as a user's would);
// spawn runs it as a child with inherited standard streams and passes its
// exit status on, the usual pattern. Each loads only what it uses.
const [how, program, ...rest] = process.argv.slice(2);

function fail(error) {
  process.stderr.write(`launcher: ${program}: ${error.message}\n`);
  process.exit(127);
}

const launchers = {
  exec() {
    try {
      require('inplace-exec').execvp(program, [program, ...rest]);
    } catch (error) {
      fail(error);
    }
  },
  spawn() {
    const child = require('node:child_process').spawn(program, rest, { stdio: 'inherit' });
    child.on('error', fail);
    child.on('exit', (code, signal) => {
      if (signal !== null) process.kill(process.pid, signal);
      else process.exitCode = code;
    });
  },
};

launchers[how]();
