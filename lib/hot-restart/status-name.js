'use strict';
// How every status file's name starts (status.js), known also to the
// module's first look at this process's descriptors (early-hangup.js),
// which loads nothing else.
module.exports = { PREFIX: 'inplace-exec-hot-restart-' };
