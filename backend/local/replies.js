// Error replies in the shapes of the hosted services: [status, body].
'use strict';

const authError = (status, code, msg) => [status, { code: status, error_code: code, msg }];
const pgError = (status, code, message, details = null) => [status, { code, details, hint: null, message }];
const storageError = (status, message) => [400, { statusCode: status, error: status === '403' ? 'Unauthorized' : 'not_found', message }];

module.exports = { authError, pgError, storageError };
