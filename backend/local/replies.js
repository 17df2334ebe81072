// Error replies in the shapes of the hosted services: [status, body].
'use strict';

const authError = (status, code, msg) => [status, { code: status, error_code: code, msg }];
const pgError = (status, code, message, details = null) => [status, { code, details, hint: null, message }];
// The storage service answers its refusals with 400, their own status in the body.
const storageError = (status, error, message) => [400, { statusCode: status, error, message }];

// A fault of the backend itself, in the shape of the service asked (none: the gateway's): what
// went wrong is for the backend's log, never for the reply.
const FAULTS = {
  auth: authError(500, 'unexpected_failure', 'Unexpected failure, please check server logs for more information'),
  rest: pgError(500, 'XX000', 'Internal server error'),
  storage: [500, { statusCode: '500', error: 'internal', message: 'Internal Server Error' }],
  none: [500, { message: 'An unexpected error occurred' }],
};

module.exports = { authError, pgError, storageError, FAULTS };
