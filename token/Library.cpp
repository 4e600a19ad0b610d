// libQ7Token_MPHVX: the token core, object model and host cryptography as one
// shared library. Everything is built in token_core; this library exports its
// C interface and the exception classes.
