import { Button } from "../../../packages/ui/src/button.js"; console.log(Button("Buy"));
