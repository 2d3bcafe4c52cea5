// A JSON Schema draft 2020-12 validator for the tools' input schemas.
import Ajv2020 from "ajv/dist/2020.js";

export const DRAFT_2020_12 = "https://json-schema.org/draft/2020-12/schema";

// Strict mode on, so that an unknown keyword or format fails loudly; union types
// such as ["integer", "null"] are part of the published schemas. "uint32" is the
// format of the unsigned 32-bit argument fields.
export function schemaValidator() {
  const fail = (...parts) => {
    throw new Error(`ajv: ${parts.join(" ")}`);
  };
  const ajv = new Ajv2020({
    strict: true,
    allowUnionTypes: true,
    allErrors: true,
    logger: { log: () => {}, warn: fail, error: fail },
  });
  ajv.addFormat("uint32", {
    type: "number",
    validate: (n) => Number.isInteger(n) && n >= 0 && n <= 4294967295,
  });
  return ajv;
}
