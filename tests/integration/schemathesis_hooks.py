"""Schemathesis hooks for test_openapi.py (loaded through SCHEMATHESIS_HOOKS).

Whole numbers spelt as fractions: JSON Schema counts 5059.0 as an integer, and
Schemathesis sends such spellings for `limit` (and `attempt`, `offset`,
`tail`); the service reads them as
Go's encoding/json reads an int, which refuses them ("cannot unmarshal number
5059.0 into field limit of type int"), as the document's description of the
field says. No schema keyword can tell the two spellings apart, so such bodies
are not generated; every other body is."""
import schemathesis


def _whole_float(value) -> bool:
    return isinstance(value, float) and value.is_integer()


@schemathesis.hook
def filter_body(context, body) -> bool:
    if not isinstance(body, dict):
        return True
    whole_number_fields = ("limit", "attempt", "offset", "tail")
    return not any(_whole_float(v) for k, v in body.items()
                   if isinstance(k, str) and k.lower() in whole_number_fields)
