#include "os/credentials/credential_backend.h"
