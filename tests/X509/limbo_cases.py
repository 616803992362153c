# Prints the SERVER cases of x509-limbo's limbo.json, one per line:
#   id expected time14 host n_trusted trusted... n_untrusted untrusted... peer
# certificates as DER hex, host "-" when the case names none.
import base64, datetime, json, re, sys

def der(pem):
    body = re.search(r'-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----', pem, re.S).group(1)
    return base64.b64decode(''.join(body.split())).hex()

now = datetime.datetime.now(datetime.timezone.utc)
for t in json.load(open(sys.argv[1]))['testcases']:
    if t['validation_kind'] != 'SERVER':
        continue
    when = datetime.datetime.fromisoformat(t['validation_time']) if t['validation_time'] else now
    name = (t['expected_peer_name'] or {}).get('value') or '-'
    row = [t['id'], t['expected_result'], when.strftime('%Y%m%d%H%M%S'), name, str(len(t['trusted_certs']))]
    row += [der(c) for c in t['trusted_certs']]
    row += [str(len(t['untrusted_intermediates']))] + [der(c) for c in t['untrusted_intermediates']]
    row.append(der(t['peer_certificate']))
    print(' '.join(row))
