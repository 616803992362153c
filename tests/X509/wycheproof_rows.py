# Prints one Wycheproof signature file's tests as rows:
#   key exponent msg sig result    (hex; "-" for empty; exponent "-" for EC)
import json, sys
d = json.load(open(sys.argv[1]))
for g in d['testGroups']:
    pk = g['publicKey']
    if 'uncompressed' in pk:
        key, exp = pk['uncompressed'][2:], '-'  # drop the 04 prefix
    else:
        key, exp = pk['modulus'], pk['publicExponent']
    for t in g['tests']:
        print(key, exp, t['msg'] or '-', t['sig'] or '-', t['result'])
