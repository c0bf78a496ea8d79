-- The key store. Rows are written by the operator tool; the gateway only reads keys and records
-- their use. Every statement is idempotent.
CREATE TABLE IF NOT EXISTS apps (
    id              text PRIMARY KEY,
    organization_id text NOT NULL,
    name            text NOT NULL DEFAULT '',
    created_at      timestamptz NOT NULL DEFAULT now()
);

-- app_id deliberately has no foreign key: a key whose app row is gone is simply not live.
CREATE TABLE IF NOT EXISTS api_keys (
    id            text PRIMARY KEY,
    app_id        text NOT NULL,
    name          text NOT NULL DEFAULT '',
    environment   text NOT NULL,
    secret_sealed bytea NOT NULL,
    kek_version   integer NOT NULL DEFAULT 1,
    last4         text NOT NULL,
    created_at    timestamptz NOT NULL DEFAULT now(),
    created_by    text NOT NULL DEFAULT '',
    expires_at    timestamptz,
    last_used_at  timestamptz,
    revoked_at    timestamptz,
    revoked_by    text NOT NULL DEFAULT ''
);

CREATE INDEX IF NOT EXISTS api_keys_app_id_idx ON api_keys (app_id);
